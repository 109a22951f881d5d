// A paired phone's token latency with and without a junk flood on the bridge port: the phone chats with the
// stand-in llama-server (1,000 tokens/s, each token stamped with its write time) on the real core, first
// alone, then while tests/support/junk_flood opens 1,000 connections in rounds of 100 (junk bytes, first
// messages for no key, half frames, oversized heads, silence). Reports the quiet and the flooded p99 (target:
// flooded at most twice the quiet figure), the flood's outcome, and descriptors and resident memory before
// the flood and after it.
// area: network e2e
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/gguf_writer.hpp"
#include "support/junk_flood.hpp"
#include "support/llama_standin.hpp"
#include "support/paths.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
namespace testing = quorva::testing;
using namespace std::chrono_literals;

// At the 1,000 us token interval written into the model below, 2,000 tokens make a chat of about
// two seconds and 100 tokens one of about a tenth of a second.
const int kTokens = bench::pick(2000, 100);

void BM_PhoneLatencyUnderJunkFlood(benchmark::State& bench) {
  log::set_filter("warn");
  if (!std::filesystem::exists(testing::standin_dir() / "llama-server")) {
    bench.SkipWithError("the stand-in llama-server is not built");
    return;
  }
  // Declared ahead of the harness, so it is in place before the engine is started and, as locals
  // are destroyed in reverse order, is still set while the harness is torn down.
  testing::ScopedEnv clock("QUORVA_STANDIN_TOKEN_CLOCK", "1");
  const auto engine_port = llm::server::spawn::proc_table::pick_free_loopback_port();
  if (!engine_port) {
    bench.SkipWithError("no free port");
    return;
  }
  llm::server::EngineEndpoints ep;
  ep.port = *engine_port;
  state::BootOptions boot;
  boot.engine = llm::engine::EngineOptions::with(ep);
  auto endpoints = testing::short_endpoints();
  // Silent and half-finished flood connections run into this deadline; one second leaves them
  // ample time to be gone within the ten-second waits after the flood.
  endpoints.handshake_deadline = 1s;
  testing::BridgeHarness h(endpoints, {}, std::move(boot));
  // The harness owns the home directory, so the engine program and the model can be placed there
  // once it is constructed, and both are in place before start().
  testing::private_llama_standin(h.home.app_data() / "llama");
  std::filesystem::create_directories(h.home.app_data() / "models");
  {
    testing::gguf::Writer w;
    w.kv("general.architecture", testing::gguf::str("llama"));
    w.kv("llama.context_length", testing::gguf::u32(4096));
    w.kv("quorva.standin.token_interval_us", testing::gguf::u32(1000));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. Its stem, "paced", is the id the phone asks for below.
    std::ofstream(h.home.app_data() / "models" / "paced.gguf", std::ios::binary) << w.bytes();
  }
  testing::TestPhone phone;
  if (!h.start()) {
    bench.SkipWithError("the bridge did not start");
    return;
  }
  h.pair(phone);
  h.confirm_pairing();
  // The reply is awaited only if the request was sent. The 60 s limit covers the engine's start
  // and the loading of the model.
  if (!phone.send_json({{"type", "set_active_model"}, {"request_id", "switch"}, {"id", "paced"}}) ||
      !phone.read_until_type("set_active_model_reply", 60s)) {
    bench.SkipWithError("phone chat rig did not start");
    return;
  }

  std::vector<double> quiet, flooded;
  testing::JunkFloodStats stats;
  std::size_t fds_before = 0, fds_after = 0, rss_before = 0, rss_after = 0;
  int chats = 0;
  for (auto _ : bench) {
    for (int i = 0; i < bench::pick(3, 1); ++i)
      if (!testing::timed_chat(phone, "quiet-" + std::to_string(i), kTokens, quiet)) bench.SkipWithError("chat broke");
    // The baseline is read with the phone still connected and the flood thread not yet created, so
    // the phone's own socket counts in both readings.
    fds_before = testing::open_descriptors();
    rss_before = testing::resident_bytes();
    // True before the thread starts, so the chat loop cannot see false until run_junk_flood has
    // returned.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      // Ten rounds of 100 make the 1,000 connections; the small setting opens one round of 20.
      testing::run_junk_flood(
          {.port = h.port, .rounds = bench::pick(10, 1), .per_round = bench::pick(100, 20), .close_cap = 10s}, stats);
      flooding = false;
    });
    // The flag is looked at between chats, so a chat begun during the flood is read to its end
    // even when the flood finishes first.
    while (flooding)
      if (!testing::timed_chat(phone, "flood-" + std::to_string(++chats), kTokens, flooded))
        bench.SkipWithError("chat broke during the flood");
    // The join must come before stats is read: the flood thread fills it without a lock.
    flood.join();
    // The one connection left is the phone's. Waiting for it, and then for the descriptor count to
    // fall back, keeps sockets that are still closing out of the "after" figures.
    testing::eventually([&] { return h.bridge->live_connections() == 1; }, 10s);
    testing::eventually([&] { return testing::open_descriptors() <= fds_before; }, 10s);
    fds_after = testing::open_descriptors();
    rss_after = testing::resident_bytes();
  }
  const double quiet_p99 = testing::percentile(quiet, 0.99);
  const double flooded_p99 = testing::percentile(flooded, 0.99);
  bench.counters["quiet_p99_us"] = quiet_p99;
  bench.counters["flooded_p99_us"] = flooded_p99;
  bench.counters["ratio"] = quiet_p99 > 0 ? flooded_p99 / quiet_p99 : 0;
  std::printf("junk flood: phone p99 token latency quiet %.0f us (%zu tokens), flooded %.0f us (%zu tokens, %d chats): "
              "%.2fx (target <= 2x)\n",
              quiet_p99, quiet.size(), flooded_p99, flooded.size(), chats,
              quiet_p99 > 0 ? flooded_p99 / quiet_p99 : 0.0);
  bench::figure("junk_flood.flooded_p99", flooded_p99, "us", quiet_p99, "<=2x");
  std::printf("junk flood: %s\n", stats.summary().c_str());
  std::printf("junk flood: descriptors %zu before, %zu after; resident %.1f MiB before, %.1f MiB after\n", fds_before,
              fds_after, static_cast<double>(rss_before) / (1 << 20), static_cast<double>(rss_after) / (1 << 20));
  phone.close();
  // The engine is a separate process, so it is ended here explicitly, while h still holds the
  // state that tracks it.
  llm::engine::status::kill_server_child_blocking(h.state->llama_server_child);
}
// One iteration is enough because the body repeats its own chats. Wall time is used because the
// work is spread over other threads and the engine process.
BENCHMARK(BM_PhoneLatencyUnderJunkFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
