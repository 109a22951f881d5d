// A phone chat on loopback with the real core: the bridge, the router, the generate handler and its stream
// pump, the llama-server backend's HTTP stream, and the stand-in llama-server as the engine. The stand-in
// writes its CLOCK_MONOTONIC send time into each token (the clock is shared by the processes of one host);
// the phone reads it from the decrypted frame. Reports:
// - the first token: the time from the phone's "generate" to its first token frame, against the same chat
//   asked of the stand-in directly in the same run (a plain HTTP client on a new connection, the anchor);
//   the first chats of a fresh core included (target: the bridge adds at most 2 ms at the median and 10 ms
//   at p99);
// - the latency from llama-server's write to the phone for streams paced at 1,000 and 2,000 tokens/s
//   (target: p99 under 1 ms);
// - the token frames per second the phone receives from an unpaced stream.
// `--short` anywhere in the arguments: a few small chats, no verdicts.
// area: network e2e
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
using Clock = std::chrono::steady_clock;

bool g_short = false;

int paced_tokens() { return g_short ? 50 : 2000; }
int unpaced_tokens() { return g_short ? 200 : 5000; }
int first_token_chats() { return g_short ? 3 : 60; }
constexpr int kFirstTokenChatLength = 4;

class QuietAdvertiser final : public network::Advertiser {
 public:
  boost::asio::awaitable<std::expected<void, network::lan::LanError>> start(std::string) override {
    co_return std::expected<void, network::lan::LanError>{};
  }
  boost::asio::awaitable<void> stop() override { co_return; }
};

std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string model_file(std::uint32_t interval_us) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("llama.context_length", testing::gguf::u32(4096));
  if (interval_us) w.kv("quorva.standin.token_interval_us", testing::gguf::u32(interval_us));
  return w.bytes();
}

// The anchor: one streamed chat asked of llama-server directly, on a new connection, by a client that
// acknowledges every read at once (so the server's Nagle never waits for a delayed ACK). Milliseconds from
// the connect to the first content delta; none when the answer broke.
std::optional<double> direct_first_token_ms(std::uint16_t port) {
  const json body = {{"model", "bench"},
                     {"messages", json::array({{{"role", "user"}, {"content", "go"}}})},
                     {"max_tokens", kFirstTokenChatLength},
                     {"stream", true}};
  const std::string text = body.dump();
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<double> first;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string in;
    char buf[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      in.append(buf, static_cast<std::size_t>(n));
      if (in.find(R"("delta":{"content":")") != std::string::npos) {
        first = ms_since(t0);
        break;
      }
    }
  }
  ::close(fd);
  return first;
}

struct Rig {
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<testing::ScopedEnv> clock_env;
  std::unique_ptr<runtime::IoRuntime> rt;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<network::BridgeService> bridge;
  std::unique_ptr<testing::TestPhone> phone;
  std::uint16_t engine_port = 0;
  std::string active;
  int request = 0;
  bool ready = false;
  // The kernel stamps the phone's arrivals, so the figure ends where the bytes reach the phone, not where
  // this thread got round to reading them.
  bool stamped = false;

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

    const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
    if (!port) return;
    engine_port = *port;
    llm::server::EngineEndpoints ep;
    ep.port = engine_port;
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
    stamped = phone->stamp_arrivals();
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

  // One chat of `n` tokens. Per token the time from the stand-in's write to the frame's arrival at the phone
  // (to its reading, when the kernel does not stamp arrivals) and to its decrypted reading here, and the
  // milliseconds from the request's write to the first token frame.
  bool chat(int n, std::vector<double>* latencies_us, double* first_token_ms = nullptr,
            std::vector<double>* read_latencies_us = nullptr) {
    const std::string rid = fmt::format("b{}", ++request);
    json frame = {{"type", "generate"}, {"request_id", rid}, {"v", 2}, {"sampling", {{"max_tokens", n}}},
                  {"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
    const auto t0 = Clock::now();
    if (!phone->send_json(frame)) return false;
    bool first = true;
    for (;;) {
      auto f = phone->read_json(30s);
      if (!f) return false;
      const auto now = monotonic_ns();
      // The arrival stamp is on the wall clock: moved onto the stand-in's clock by their present difference.
      const auto arrival = stamped && phone->last_frame_arrival_ns()
                               ? *phone->last_frame_arrival_ns() - (clock_ns(CLOCK_REALTIME) - monotonic_ns())
                               : now;
      // Broadcasts ("director_status", say) carry a null request id.
      const auto id = f->find("request_id");
      if (id == f->end() || !id->is_string() || id->get_ref<const std::string&>() != rid) continue;
      const auto type = f->value("type", "");
      if (type == "done") return true;
      if (type != "token") return false;
      if (first && first_token_ms) *first_token_ms = ms_since(t0);
      first = false;
      if (latencies_us) {
        const auto sent = std::stoll((*f)["delta"].get<std::string>());
        latencies_us->push_back(static_cast<double>(arrival - sent) / 1000.0);
        if (read_latencies_us) read_latencies_us->push_back(static_cast<double>(now - sent) / 1000.0);
      }
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Runs first, on the fresh core: its first chats meet whatever the core sets up lazily.
void BM_FirstTokenAddedByTheBridge(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready || !r.use_model("unpaced")) {
    state.SkipWithError("phone chat rig did not start");
    return;
  }
  std::vector<double> bridge_ms, direct_ms;
  double first_chat_ms = 0, first_direct_ms = 0;
  for (auto _ : state) {
    for (int i = 0; i < first_token_chats(); ++i) {
      double through_bridge = 0;
      // Alternating which goes first keeps a warm-up of either from favouring the other.
      std::optional<double> direct;
      if (i % 2 == 1) direct = direct_first_token_ms(r.engine_port);
      if (!r.chat(kFirstTokenChatLength, nullptr, &through_bridge)) {
        state.SkipWithError("chat broke");
        return;
      }
      if (i % 2 == 0) direct = direct_first_token_ms(r.engine_port);
      if (!direct) {
        state.SkipWithError("the stand-in did not answer directly");
        return;
      }
      if (bridge_ms.empty()) {
        first_chat_ms = through_bridge;
        first_direct_ms = *direct;
      }
      bridge_ms.push_back(through_bridge);
      direct_ms.push_back(*direct);
    }
  }
  const double b50 = percentile(bridge_ms, 0.5), b99 = percentile(bridge_ms, 0.99);
  const double d50 = percentile(direct_ms, 0.5), d99 = percentile(direct_ms, 0.99);
  state.counters["bridge_p50_ms"] = b50;
  state.counters["bridge_p99_ms"] = b99;
  state.counters["direct_p50_ms"] = d50;
  state.counters["direct_p99_ms"] = d99;
  state.counters["added_p50_ms"] = b50 - d50;
  state.counters["added_p99_ms"] = b99 - d99;
  std::printf("phone first token over %zu chats (the first chats of a fresh core included): through the bridge "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms; the stand-in alone p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "added by the bridge p50 %.2f ms%s, p99 %.2f ms%s; first chat %.2f ms (alone %.2f ms)\n",
              bridge_ms.size(), b50, b99, *std::max_element(bridge_ms.begin(), bridge_ms.end()), d50, d99,
              *std::max_element(direct_ms.begin(), direct_ms.end()), b50 - d50,
              g_short ? "" : " (target <= 2 ms)", b99 - d99, g_short ? "" : " (target <= 10 ms)", first_chat_ms,
              first_direct_ms);
}

void BM_ServerWriteToPhoneLatency(benchmark::State& state) {
  auto& r = rig();
  const int rate = static_cast<int>(state.range(0));
  if (!r.ready || !r.use_model("paced-" + std::to_string(rate))) {
    state.SkipWithError("phone chat rig did not start");
    return;
  }
  std::vector<double> latencies_us, read_us;
  for (auto _ : state) {
    if (!r.chat(paced_tokens(), &latencies_us, nullptr, &read_us)) {
      state.SkipWithError("chat broke");
      return;
    }
  }
  const double p50 = percentile(latencies_us, 0.50);
  const double p90 = percentile(latencies_us, 0.90);
  const double p99 = percentile(latencies_us, 0.99);
  const double max = percentile(latencies_us, 1.0);
  state.counters["p50_us"] = p50;
  state.counters["p90_us"] = p90;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = max;
  const double read_p50 = percentile(read_us, 0.50), read_p99 = percentile(read_us, 0.99);
  state.counters["read_p99_us"] = read_p99;
  std::printf("phone chat llama-server-write-to-phone latency at %d tokens/s%s: p50 %.0f us, p90 %.0f us, "
              "p99 %.0f us%s, max %.0f us, %zu tokens; to this reader's decrypted frame p50 %.0f us, p99 %.0f us\n",
              rate, r.stamped ? " (arrival at the phone's socket)" : "", p50, p90, p99,
              g_short ? "" : " (target < 1000 us)", max, latencies_us.size(), read_p50, read_p99);
}

void BM_UnpacedTokenFramesPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready || !r.use_model("unpaced")) {
    state.SkipWithError("phone chat rig did not start");
    return;
  }
  std::int64_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!r.chat(unpaced_tokens(), nullptr)) {
      state.SkipWithError("chat broke");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    frames += unpaced_tokens();
  }
  state.SetItemsProcessed(frames);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  std::printf("phone chat unpaced stream: %.0f token frames/s at the phone (%d tokens per chat)\n",
              static_cast<double>(frames) / seconds, unpaced_tokens());
}

const bool declared = quorva::bench::declare({.run = "BM_ServerWriteToPhoneLatency", .name = "phone_chat.write_to_phone_p99",
                                             .counter = "p99_us", .unit = "us", .target = "<1000"}) &&
                      quorva::bench::declare({.run = "BM_UnpacedTokenFramesPerSecond",
                                              .name = "phone_chat.unpaced_frames_per_s", .counter = "frames_per_s",
                                              .unit = "1/s"}) &&
                      quorva::bench::declare({.run = "BM_FirstTokenAddedByTheBridge",
                                              .name = "phone_chat.first_token_added_p50", .counter = "added_p50_ms",
                                              .unit = "ms", .target = "<=2"}) &&
                      quorva::bench::declare({.run = "BM_FirstTokenAddedByTheBridge",
                                              .name = "phone_chat.first_token_added_p99", .counter = "added_p99_ms",
                                              .unit = "ms", .target = "<=10"});

}  // namespace

int main(int argc, char** argv) {
  g_short = quorva::bench::short_mode();
  const int repeats = g_short ? 1 : 3;
  benchmark::RegisterBenchmark("BM_FirstTokenAddedByTheBridge", BM_FirstTokenAddedByTheBridge)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ServerWriteToPhoneLatency", BM_ServerWriteToPhoneLatency)
      ->Arg(1000)
      ->Arg(2000)
      ->Iterations(repeats)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_UnpacedTokenFramesPerSecond", BM_UnpacedTokenFramesPerSecond)
      ->Iterations(repeats)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return quorva::bench::run_google_benchmarks(argc, argv);
}
