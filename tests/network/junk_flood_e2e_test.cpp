// A paired phone chats with the stand-in llama-server while a loopback flood opens 1,000 connections that
// send junk, first handshake messages made for no key, half frames and oversized heads, or nothing at all,
// in rounds of 100 (tests/support/junk_flood). Every token still reaches the phone; the cap on connections
// awaiting their handshake and the handshake deadline hold (the desktop reports closing some to make room);
// the rate-limit table stays bounded; and the descriptors and memory of the process return to where they were. The latency figures are printed here
// and compared in bench/junk_flood_bench.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge/transport/rate_limit.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/junk_flood.hpp"
#include "support/llama_standin.hpp"
#include "support/time_scale.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::TestPhone;

constexpr int kTokens = 1500;
constexpr auto kHandshakeDeadline = 1s;

state::BootOptions engine_boot() {
  return testing::engine_boot_on_free_port(15s);
}

network::Endpoints flood_endpoints() {
  auto e = testing::short_endpoints();
  e.handshake_deadline = kHandshakeDeadline;
  // A table smaller than a round, so the desktop closes some to make room (the production table is larger
  // than the crowds it is to withstand: crowd_e2e_test).
  e.max_unauthenticated = 64;
  // The counts of connections closed over the cap come out soon after they happen.
  e.pending_report_interval = 100ms;
  return e;
}

// The desktop's own count of pending connections it closed to make room, summed from its reports. Counts
// only, so a thousand connections' log lines cost no memory here.
class ReportedEvictions {
 public:
  ReportedEvictions() {
    log::set_capture_hook([this](const log::Record& r) {
      if (r.message != "bridge: connections closed over the pending cap") return;
      for (const auto& [name, value] : r.fields)
        if (name == "evicted") evicted_ += std::stoull(value);
    });
  }
  ~ReportedEvictions() { log::set_capture_hook(nullptr); }
  ReportedEvictions(const ReportedEvictions&) = delete;
  ReportedEvictions& operator=(const ReportedEvictions&) = delete;
  std::uint64_t evicted() const { return evicted_.load(); }

 private:
  std::atomic<std::uint64_t> evicted_{0};
};

bool chat(TestPhone& phone, const std::string& rid, std::vector<double>& latencies_us) {
  return testing::timed_chat(phone, rid, kTokens, latencies_us);
}

TEST(JunkFloodE2E, APairedPhoneKeepsChattingThroughAThousandJunkConnections) {
  testing::ScopedEnv clock("QUORVA_STANDIN_TOKEN_CLOCK", "1");
  BridgeHarness h(flood_endpoints(), {}, engine_boot());
  testing::private_llama_standin(h.home.app_data() / "llama");
  const auto models = h.home.app_data() / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "paced.gguf", std::ios::binary) << testing::paced_standin_gguf(1000);
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);
  h.confirm_pairing();
  ASSERT_TRUE(phone.send_json({{"type", "set_active_model"}, {"request_id", "switch"}, {"id", "paced"}}));
  ASSERT_TRUE(phone.read_until_type("set_active_model_reply", 60s));

  std::vector<double> quiet;
  ASSERT_TRUE(chat(phone, "quiet-1", quiet));
  ASSERT_TRUE(chat(phone, "quiet-2", quiet));
  const std::size_t fds_before = testing::open_descriptors();
  const std::size_t rss_before = testing::resident_bytes();
  const auto& limits = network::bridge::transport::rate_limit::handshake_rate_limit_map();
  const std::size_t cap = flood_endpoints().max_unauthenticated;

  ReportedEvictions evictions;
  testing::JunkFloodStats stats;
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> most_live{0}, most_limited{0};
  std::thread flood([&] {
    testing::run_junk_flood({.port = h.port, .rounds = 10, .per_round = 100, .close_cap = testing::scaled(10s)}, stats);
    flooding = false;
  });
  std::thread sampler([&] {
    while (flooding) {
      most_live = std::max(most_live.load(), h.bridge->live_connections());
      most_limited = std::max(most_limited.load(), limits.size());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<double> flooded;
  int chats = 0;
  bool all_whole = true;
  while (flooding) all_whole = chat(phone, "flood-" + std::to_string(++chats), flooded) && all_whole;
  flood.join();
  sampler.join();

  EXPECT_TRUE(all_whole) << "a chat lost tokens during the flood";
  EXPECT_EQ(stats.attempted, 1000);
  EXPECT_EQ(stats.hung, 0) << stats.summary();
  EXPECT_EQ(stats.closed_by_desktop, stats.connected) << stats.summary();
  // Admissions in progress never pass the cap (the phone's own session is the one more), but a connection
  // closed to make room ends a moment after its replacement is let in; the rounds hold more sockets open
  // than that, so the desktop closed some to make room.
  EXPECT_LE(most_live.load(), 2 * cap + 1);
  EXPECT_TRUE(testing::eventually([&] { return evictions.evicted() > 0; }, 10s, 5ms)) << stats.summary();
  // No connection outlives the handshake deadline by more than the time to notice it passed.
  EXPECT_LT(stats.longest_stall_ms.load(), (kHandshakeDeadline + testing::scaled(3s)).count()) << stats.summary();
  EXPECT_LE(most_limited.load(), network::bridge::transport::rate_limit::kPruneAbove + 1);

  // The phone's session outlives the flood, and everything the flood held is given back.
  std::vector<double> after;
  EXPECT_TRUE(chat(phone, "after", after));
  EXPECT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 1; }, 10s, 5ms));
  std::size_t fds_after = 0;
  EXPECT_TRUE(
      testing::eventually([&] { return (fds_after = testing::open_descriptors()) <= fds_before + 2; }, 10s, 5ms))
      << fds_before << " descriptors before, " << fds_after << " after";
  const std::size_t rss_after = testing::resident_bytes();
  EXPECT_LT(rss_after, rss_before + (48u << 20)) << rss_before << " bytes resident before, " << rss_after << " after";

  std::printf("junk flood: %s; %d chats during it; p99 token latency quiet %.0f us, flooded %.0f us; "
              "most live connections %zu (cap %zu + the phone), rate-limit entries %zu; descriptors %zu -> %zu, "
              "resident %.1f -> %.1f MiB\n",
              stats.summary().c_str(), chats, testing::percentile(quiet, 0.99), testing::percentile(flooded, 0.99), most_live.load(), cap, most_limited.load(),
              fds_before, fds_after, static_cast<double>(rss_before) / (1 << 20),
              static_cast<double>(rss_after) / (1 << 20));
  phone.close();
  llm::engine::status::kill_server_child_blocking(h.state->llama_server_child);
}

}  // namespace
}  // namespace quorva::network
