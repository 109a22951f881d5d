// A phone chat on loopback with the real core: the bridge, the router, the generate handler and its stream
// pump, the llama-server backend's HTTP stream, and the stand-in llama-server as the engine. The stand-in
// writes its CLOCK_MONOTONIC send time into each token (the clock is shared by the processes of one host);
// the phone reads it from the decrypted frame. Reports the latency from llama-server's write to the phone
// (target: p99 under 1 ms) for streams paced at 1,000 and 2,000 tokens/s, and the token frames per second
// the phone receives from an unpaced stream.
// area: network e2e
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge_service.hpp"
#include "network/pairing.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"
#include "support/test_phone.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPacedTokens = 2000;
constexpr int kUnpacedTokens = 5000;

class QuietAdvertiser final : public network::Advertiser {
 public:
  boost::asio::awaitable<std::expected<void, network::lan::LanError>> start(std::string) override {
    co_return std::expected<void, network::lan::LanError>{};
  }
  boost::asio::awaitable<void> stop() override { co_return; }
};

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::string model_file(std::uint32_t interval_us) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("llama.context_length", testing::gguf::u32(4096));
  if (interval_us) w.kv("quorva.standin.token_interval_us", testing::gguf::u32(interval_us));
  return w.bytes();
}

struct Rig {
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<testing::ScopedEnv> clock_env;
  std::unique_ptr<runtime::IoRuntime> rt;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<network::BridgeService> bridge;
  std::unique_ptr<testing::TestPhone> phone;
  std::string active;
  int request = 0;
  bool ready = false;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt->executor(), std::move(task), boost::asio::use_future).get();
  }

  Rig() {
    log::set_filter("warn");
    home = std::make_unique<testing::TempHome>();
    clock_env = std::make_unique<testing::ScopedEnv>("QUORVA_STANDIN_TOKEN_CLOCK", "1");
    const auto llama = home->app_data() / "llama";
    const auto models = home->app_data() / "models";
    std::filesystem::create_directories(llama);
    std::filesystem::create_directories(models);
    std::filesystem::copy_file(testing::standin_dir() / "llama-server", llama / "llama-server");
    std::ofstream(models / "paced-1000.gguf", std::ios::binary) << model_file(1000);
    std::ofstream(models / "paced-2000.gguf", std::ios::binary) << model_file(500);
    std::ofstream(models / "unpaced.gguf", std::ios::binary) << model_file(0);

    const auto engine_port = llm::server::spawn::proc_table::pick_free_loopback_port();
    if (!engine_port) return;
    llm::server::EngineEndpoints ep;
    ep.port = *engine_port;
    state::BootOptions boot;
    boot.engine = llm::engine::EngineOptions::with(ep);
    rt = std::make_unique<runtime::IoRuntime>(4);
    state = state::AppState::boot(std::make_shared<testing::FakeSecretStore>(), std::move(boot));

    network::BridgeServiceOptions options;
    options.advertiser = std::make_shared<QuietAdvertiser>();
    bridge = std::make_shared<network::BridgeService>(0, state->mdns_suffix, std::move(options));
    if (!run(bridge->start(state->bridge_runtime_context(), std::string("127.0.0.1"),
                           crypto::base64::encode(state->static_keypair->public_key))))
      return;
    const auto bound = run(bridge->listening());
    if (bound.empty()) return;

    // Pairs through a QR code, as the harness of the tests does.
    auto bundle = network::pairing::generate_pairing_payload(state->static_keypair->public_key, bound[0].second.port(),
                                                             std::string("192.0.2.10"));
    if (!bundle) return;
    *state->pending_pairing->lock_blocking() = bundle->pending();
    auto qr = testing::decode_qr(bundle->payload);
    if (!qr) return;
    phone = std::make_unique<testing::TestPhone>();
    if (!phone->connect("127.0.0.1", bound[0].second.port())) return;
    if (!phone->handshake(qr->desktop_static, qr->psk)) return;
    ready = phone->send_json({{"type", "device_info"}, {"request_id", "d"}});
  }

  ~Rig() {
    if (phone) phone->close();
    if (state) llm::engine::status::kill_server_child_blocking(state->llama_server_child);
    if (bridge) {
      run(bridge->stop());
      for (int i = 0; i < 500 && bridge->live_connections() > 0; ++i) ::usleep(10'000);
    }
    if (rt) rt->stop();
  }

  bool use_model(const std::string& id) {
    if (active == id) return true;
    if (!phone->send_json({{"type", "set_active_model"}, {"request_id", "switch"}, {"id", id}})) return false;
    auto reply = phone->read_until_type("set_active_model_reply", 60s);
    if (!reply) return false;
    active = id;
    return true;
  }

  // One chat of `n` tokens; per token the time from the stand-in's write to the decrypted frame here.
  bool chat(int n, std::vector<double>* latencies_us) {
    const std::string rid = "b" + std::to_string(++request);
    json frame = {{"type", "generate"}, {"request_id", rid}, {"v", 2}, {"sampling", {{"max_tokens", n}}},
                  {"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
    if (!phone->send_json(frame)) return false;
    for (;;) {
      auto f = phone->read_json(30s);
      if (!f) return false;
      const auto now = monotonic_ns();
      // Broadcasts (the director status, say) carry a null request id.
      if (const auto id = f->find("request_id"); id == f->end() || !id->is_string() || *id != rid) continue;
      const auto type = f->value("type", "");
      if (type == "done") return true;
      if (type != "token") return false;
      if (latencies_us) {
        const auto sent = std::stoll((*f)["delta"].get<std::string>());
        latencies_us->push_back(static_cast<double>(now - sent) / 1000.0);
      }
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ServerWriteToPhoneLatency(benchmark::State& state) {
  auto& r = rig();
  const int rate = static_cast<int>(state.range(0));
  if (!r.ready || !r.use_model("paced-" + std::to_string(rate))) {
    state.SkipWithError("phone chat rig did not start");
    return;
  }
  std::vector<double> latencies_us;
  for (auto _ : state) {
    if (!r.chat(kPacedTokens, &latencies_us)) {
      state.SkipWithError("chat broke");
      return;
    }
  }
  const double p50 = percentile(latencies_us, 0.50);
  const double p90 = percentile(latencies_us, 0.90);
  const double p99 = percentile(latencies_us, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p90_us"] = p90;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = latencies_us.back();
  std::printf("phone chat llama-server-write-to-phone latency at %d tokens/s: p50 %.0f us, p90 %.0f us, "
              "p99 %.0f us (target < 1000 us), max %.0f us, %zu tokens\n",
              rate, p50, p90, p99, latencies_us.back(), latencies_us.size());
}
BENCHMARK(BM_ServerWriteToPhoneLatency)->Arg(1000)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_latency = bench::declare({.run = "BM_ServerWriteToPhoneLatency", .name = "phone_chat.write_to_phone_p99",
                                              .counter = "p99_us", .unit = "us", .target = "<1000"});

void BM_UnpacedTokenFramesPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready || !r.use_model("unpaced")) {
    state.SkipWithError("phone chat rig did not start");
    return;
  }
  std::int64_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!r.chat(kUnpacedTokens, nullptr)) {
      state.SkipWithError("chat broke");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += kUnpacedTokens;
  }
  state.SetItemsProcessed(frames);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  std::printf("phone chat unpaced stream: %.0f token frames/s at the phone (%d tokens per chat)\n",
              static_cast<double>(frames) / seconds, kUnpacedTokens);
}
BENCHMARK(BM_UnpacedTokenFramesPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_rate = bench::declare({.run = "BM_UnpacedTokenFramesPerSecond", .name = "phone_chat.unpaced_frames_per_s",
                                           .counter = "frames_per_s", .unit = "1/s"});

}  // namespace
