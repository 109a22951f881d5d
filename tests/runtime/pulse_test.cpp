/*
 * Checks the values the runtime reports to the app, from raw state to the event that carries them.
 * A payload goes out as compact JSON when it differs from the last one sent, and the slot holding
 * that last one changes only after a successful send. Memory and GPU readings become a sample
 * whose comparison with the last sent one ignores small movements. Chat and token counts restart
 * at local midnight, and tests pass in the time so that no real clock is involved.
 */
#include "runtime/pulse.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "network/bridge_status_events.hpp"
#include "runtime/system_metrics.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::runtime {
namespace {

using system_metrics::build_sample;
using system_metrics::HostProbe;
using system_metrics::same_as_last_sent;
using testing::RecordingAppHandle;

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

// The result of emit_if_changed is true only when an event really went out, so both an unchanged
// payload and a failed send give false. The slot tells the two apart.
TEST(EmitIfChanged, SendsOnlyChangesAndRetriesAfterAFailure) {
  RecordingAppHandle app;
  network::BridgeLastEmitted emitted;
  auto status = network::BridgeStatusChangedPayload::from(network::ConnectionState::connected,
                                                          {{"d1", "Pixel", 1700000000}, {"d2", "iPhone", 5}});
  EXPECT_TRUE(emit_if_changed(app, emitted.bridge_status, "bridge_status:changed", status));
  EXPECT_FALSE(emit_if_changed(app, emitted.bridge_status, "bridge_status:changed", status));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "bridge_status:changed");
  // With several peers, peer_display_name is taken from the first one, here Pixel; without peers
  // it is written as null, as the idle payload below shows.
  EXPECT_EQ(
      app.events()[0].payload,
      R"({"state":"connected","peer_display_name":"Pixel","peers":[{"device_id":"d1","display_name":"Pixel",)"
      R"("opened_at":1700000000},{"device_id":"d2","display_name":"iPhone","opened_at":5}]})");

  auto idle = network::BridgeStatusChangedPayload::from(network::ConnectionState::idle, {});
  // Only the next send fails. If the slot took the idle payload in spite of that, the retry would
  // compare equal and the app would go on showing the connected state.
  app.fail_next(1);
  EXPECT_FALSE(emit_if_changed(app, emitted.bridge_status, "bridge_status:changed", idle));
  EXPECT_EQ(emitted.bridge_status.snapshot(), status);  // a failed send leaves the slot alone
  EXPECT_TRUE(emit_if_changed(app, emitted.bridge_status, "bridge_status:changed", idle));
  EXPECT_EQ(app.events().back().payload, R"({"state":"idle","peer_display_name":null,"peers":[]})");
}

TEST(Payloads, WrittenForms) {
  // JSON has no infinity or NaN, so such samples are written as null, while a zero sample keeps
  // its decimal point as 0.0.
  RuntimeCountersPayload c{12, 1700000000, 3, 900, {12.5, std::numeric_limits<double>::infinity(), 0}};
  EXPECT_EQ(storage::json::to_compact(c),
            R"({"last_tokens_served":12,"last_stream_ended_at_unix_s":1700000000,"chats_today":3,)"
            R"("tokens_today":900,"recent_tps_samples":[12.5,null,0.0]})");
  RuntimeMetricsPayload m{std::nan(""), -1, 10, 4096, true};
  EXPECT_EQ(storage::json::to_compact(m),
            R"({"tps":null,"last_token_at_unix_ms":-1,"ctx_used":10,"ctx_max":4096,"streaming":true})");
  EXPECT_EQ(storage::json::to_compact(network::PeerRttPayload{42}), R"({"rtt_ms":42})");
}

TEST(SystemMetrics, HeadroomAndRatio) {
  struct Case {
    std::uint64_t free;
    std::uint64_t total;
    const char* headroom;
    // The ratio is cut down to a whole percent, not rounded: one byte under 4 GiB of 16 GiB is
    // just below 25 and gives 24, and 1 GiB gives 6 from 6.25.
    int ratio;
  } cases[] = {
      {4 * GiB, 16 * GiB, "ok", 25},
      {4 * GiB - 1, 16 * GiB, "tight", 24},
      {1 * GiB, 16 * GiB, "tight", 6},
      {1 * GiB - 1, 16 * GiB, "swap", 6},
      {5, 0, "swap", 100},  // no total: capped
      {0, 0, "swap", 0},
  };
  // Headroom follows the free bytes and not the ratio: exactly 4 GiB is still ok, exactly 1 GiB is
  // still tight, and 5 bytes free is swap although its ratio is 100.
  for (const auto& c : cases) {
    auto s = build_sample(HostProbe{c.free, c.total, {}, {}, {}, "cpu_only"});
    EXPECT_EQ(s.headroom, c.headroom) << c.free;
    EXPECT_EQ(s.free_ram_ratio_pct, c.ratio) << c.free;
  }
  auto s = build_sample(HostProbe{8 * GiB, 16 * GiB, 100, 8192, 8092, "nvidia"});
  EXPECT_EQ(storage::json::to_compact(s),
            R"({"free_ram_bytes":8589934592,"free_ram_ratio_pct":50,"vram_used_mb":100,"vram_total_mb":8192,)"
            R"("vram_free_mb":8092,"gpu_class":"nvidia","headroom":"ok"})");
}

TEST(SystemMetrics, CoarseComparisonAgainstLastSent) {
  const HostProbe base{8 * GiB, 16 * GiB, 1000, 8192, 7192, "nvidia"};
  const auto last = build_sample(base);
  // Each call changes a fresh copy of the base probe, so a different answer can come only from the
  // field that the lambda touches.
  auto with = [&](auto change) {
    HostProbe p = base;
    change(p);
    return same_as_last_sent(last, build_sample(p));
  };
  // Before anything has been sent there is nothing to match, so the first sample counts as new.
  EXPECT_FALSE(same_as_last_sent(std::nullopt, last));
  EXPECT_TRUE(with([](HostProbe&) {}));
  // Free memory counts as changed from a distance of 64 MiB, up or down; one byte less is still
  // the same sample.
  EXPECT_TRUE(with([](HostProbe& p) { p.free_ram_bytes += 64 * MiB - 1; }));
  EXPECT_FALSE(with([](HostProbe& p) { p.free_ram_bytes += 64 * MiB; }));
  EXPECT_FALSE(with([](HostProbe& p) { p.free_ram_bytes -= 64 * MiB; }));
  // For video memory the limit is 32: 1000 to 1031 is a distance of 31 and is ignored, 1032 is
  // not. A value that disappears is a change of its own.
  EXPECT_TRUE(with([](HostProbe& p) { p.vram_used_mb = 1031; }));
  EXPECT_FALSE(with([](HostProbe& p) { p.vram_used_mb = 1032; }));
  EXPECT_FALSE(with([](HostProbe& p) { p.vram_used_mb.reset(); }));
  EXPECT_FALSE(with([](HostProbe& p) { p.vram_free_mb = 7160; }));
  EXPECT_FALSE(with([](HostProbe& p) { p.gpu_class = "amd"; }));
  EXPECT_TRUE(with([](HostProbe& p) { p.vram_total_mb = 1; }));           // not compared
  EXPECT_TRUE(with([](HostProbe& p) { p.total_ram_bytes = 64 * GiB; }));  // the ratio is not compared
}

TEST(RuntimePulse, FirstHandshakeCelebrationOnce) {
  RuntimePulse pulse;
  EXPECT_TRUE(pulse.take_first_handshake_celebration());
  EXPECT_FALSE(pulse.take_first_handshake_celebration());
}

// A local time on 2026-03-14 (hour, minute, second past its midnight; hour 24 is the next day), whatever the
// zone the tests run in.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::tm t{};
  // The tm fields count years from 1900 and months from 0, so 2 is March.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  // Hour 24 gives day 15 at hour 0, and hour 47 gives day 15 at hour 23.
  t.tm_mday = 14 + hour / 24;
  t.tm_hour = hour % 24;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies in the local zone.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(DayCounters, CountFromLocalMidnight) {
  RuntimePulse pulse;
  auto& c = *pulse.counters;
  c.add_chat(local_time(9, 0, 0));
  c.add_tokens(100, local_time(9, 0, 1));
  c.add_chat(local_time(23, 59, 59));
  c.add_tokens(20, local_time(23, 59, 59));
  EXPECT_EQ(c.today(local_time(23, 59, 59)), std::make_pair(2u, std::uint64_t{120}));

  // The first read after midnight, a snapshot, finds a new day; the rest of the payload is kept.
  pulse.counters->last_tokens_served.store(20);
  const auto snapshot = pulse.counters_snapshot(local_time(24, 0, 0));
  EXPECT_EQ(snapshot.chats_today, 0u);
  EXPECT_EQ(snapshot.tokens_today, 0u);
  EXPECT_EQ(snapshot.last_tokens_served, 20u);

  // A first count after midnight, with no read between, starts the day from zero too.
  RuntimePulse other;
  // These 7 tokens belong to the day before. The chat added after midnight must clear them as well
  // as its own count, which is why the result is one chat and zero tokens.
  other.counters->add_tokens(7, local_time(23, 0, 0));
  other.counters->add_chat(local_time(24, 0, 1));
  EXPECT_EQ(other.counters->today(local_time(24, 0, 2)), std::make_pair(1u, std::uint64_t{0}));
  other.counters->add_tokens(5, local_time(24, 10, 0));
  // The last second of the second day still belongs to it, so the chat and the 5 tokens are both
  // there.
  EXPECT_EQ(other.counters->today(local_time(47, 59, 59)), std::make_pair(1u, std::uint64_t{5}));
}

}  // namespace
}  // namespace quorva::runtime
