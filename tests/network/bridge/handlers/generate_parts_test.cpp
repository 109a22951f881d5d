// The pieces of a generation that need no server: the sampling merges, the queue depth, the replay map's
// eviction and prune, the generation pulse, the swap stamp and the model-id check.

#include <gtest/gtest.h>

#include "llm/engine/swap_stamp.hpp"
#include "network/bridge/handlers/models.hpp"
#include "runtime/events.hpp"
#include "network/bridge/handlers/runtime_settings/generate.hpp"
#include "network/bridge/handlers/runtime_settings/generate/pulse.hpp"
#include "network/bridge/handlers/runtime_settings/generate/pump.hpp"
#include "network/bridge/handlers/runtime_settings/generate/sampling_merge.hpp"
#include "network/bridge/handlers/runtime_settings/parsing.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::network::bridge::handlers {
namespace {

using nlohmann::json;
using StopList = std::optional<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

// Top-level stops go first, then those from the sampling that are not there yet: A, "", A with B,
// A gives A, B. An empty top-level list leaves the sampling list exactly as it was, even its
// empties and repeats. If cleaning leaves nothing and there was no sampling list, the result stays
// unset rather than becoming an empty list.
TEST(SamplingMerge, TopLevelStopsFirstWithoutEmptiesOrRepeats) {
  struct Case {
    StopList top;
    StopList sampling;
    StopList merged;
  };
  const Case cases[] = {
      {StopList({"A", "", "A"}), StopList({"B", "A"}), StopList({"A", "B"})},
      {StopList(std::vector<std::string>{}), StopList({"", "B", "B"}), StopList({"", "B", "B"})},
      {std::nullopt, StopList({"B"}), StopList({"B"})},
      {StopList({""}), std::nullopt, std::nullopt},
      {StopList({"A"}), std::nullopt, StopList({"A"})},
  };
  for (const auto& c : cases) {
    llm::SamplingConfig s;
    s.stop = c.sampling;
    runtime_settings::generate::sampling_merge::merge_top_level_stops_into_sampling(s, c.top);
    EXPECT_EQ(s.stop, c.merged);
  }
}

TEST(SamplingMerge, StopTokensThatIsNotAnArrayHidesStop) {
  // "stop_tokens" present but not an array: "stop" is not consulted, so no top-level stops.
  const auto frame = json::parse(R"({"stop_tokens":"X","stop":["Y"],"params":{"stop":["B"]}})");
  // The sampling is parsed from "params" and the top-level stops from the frame itself. Had "stop"
  // been consulted, Y would stand before B in the result.
  auto sampling = runtime_settings::parsing::parse_sampling(&frame["params"]);
  runtime_settings::generate::sampling_merge::merge_top_level_stops_into_sampling(
      sampling, runtime_settings::parsing::parse_chat_options(frame).stop);
  EXPECT_EQ(sampling.stop, StopList({"B"}));
}

// An empty, non-text or absent grammar leaves the one already in the sampling, so a frame cannot
// clear it this way.
TEST(SamplingMerge, OnlyANonEmptyGrammarReplaces) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"grammar":"root ::= x"})", "root ::= x"},
      {R"({"grammar":""})", "old"},
      {R"({"grammar":5})", "old"},
      {R"({})", "old"},
  };
  for (const auto& [frame, grammar] : cases) {
    llm::SamplingConfig s;
    s.grammar = "old";
    runtime_settings::generate::sampling_merge::extract_top_level_grammar_into_sampling(s, json::parse(frame));
    EXPECT_EQ(s.grammar, grammar) << frame;
  }
}

// Sets just the three fields that the queue depth, eviction and prune tests vary. The owner is
// given separately from the map key, so the callers pass the same device in both places.
job_records::GenerateReplay entry(std::optional<std::string> owner, bool done, Clock::time_point last) {
  job_records::GenerateReplay e;
  e.owner_device_id = std::move(owner);
  e.done = done;
  e.last_activity = last;
  return e;
}

// Four of the five entries are unfinished. A is not held up by its own two, which leaves 2; B
// leaves out its own one, which leaves 3.
TEST(QueueDepth, CountsOtherDevicesUnfinishedStreams) {
  const auto now = Clock::now();
  job_records::GenerateReplays map;
  map[{"A", "1"}] = entry("A", false, now);
  map[{"A", "2"}] = entry("A", false, now);
  map[{"B", "1"}] = entry("B", false, now);
  map[{"B", "2"}] = entry("B", true, now);
  map[{std::nullopt, "1"}] = entry(std::nullopt, false, now);
  using runtime_settings::generate::queue_depth;
  EXPECT_EQ(queue_depth(map, "A"), 2u) << "B's running stream and the one without an owner";
  EXPECT_EQ(queue_depth(map, "B"), 3u);
  // The entry without an owner is counted here too: two missing device ids are not treated as the
  // same device.
  EXPECT_EQ(queue_depth(map, std::nullopt), 4u) << "a session without a device counts every running stream";
}

TEST(ReplayEviction, FinishedFirstThenOldest) {
  using runtime_settings::generate::pump::evict_lru_replays;
  const auto t0 = Clock::now();
  job_records::GenerateReplays map;
  // Activity times rise with the index, which makes run0 the oldest. These 32 entries fill the
  // cap, so the one added next forces a single eviction.
  for (int i = 0; i < 32; ++i) map[{"A", "run" + std::to_string(i)}] = entry("A", false, t0 + std::chrono::seconds(i));
  // The finished entry has the latest activity of all, so an eviction that went by age alone would
  // remove run0 in its place.
  map[{"A", "finished-late"}] = entry("A", true, t0 + std::chrono::hours(1));
  evict_lru_replays(map, 32);
  EXPECT_EQ(map.size(), 32u);
  EXPECT_FALSE(map.contains({"A", "finished-late"})) << "a finished entry goes before any running one";

  map[{"A", "run-new"}] = entry("A", false, t0 + std::chrono::hours(2));
  evict_lru_replays(map, 32);
  EXPECT_FALSE(map.contains({"A", "run0"})) << "with none finished, the oldest activity goes";
  EXPECT_TRUE(map.contains({"A", "run1"}));
  EXPECT_TRUE(map.contains({"A", "run-new"}));
}

// Being idle is not enough to be dropped: the entry must also be finished or belong to a device
// that is no longer paired. The limit is inclusive, so 300 seconds goes and 299 stays.
TEST(ReplayPrune, IdleFinishedOrUnpairedEntriesGoAt300Seconds) {
  using runtime_settings::generate::pump::prune_replays;
  const auto now = Clock::now();
  const auto idle = now - std::chrono::seconds(300);
  const auto almost = now - std::chrono::seconds(299);
  job_records::GenerateReplays map;
  map[{"A", "done-idle"}] = entry("A", true, idle);
  map[{"A", "done-recent"}] = entry("A", true, almost);
  map[{"A", "running-paired"}] = entry("A", false, idle);
  map[{"gone", "running-unpaired"}] = entry("gone", false, idle);
  map[{std::nullopt, "running-no-owner"}] = entry(std::nullopt, false, idle);
  // The set holds the paired devices. "gone" is missing from it, so its running stream is dropped,
  // while a running stream without an owner is not taken for an unpaired one.
  prune_replays(map, {"A"}, now);
  EXPECT_FALSE(map.contains({"A", "done-idle"}));
  EXPECT_TRUE(map.contains({"A", "done-recent"}));
  EXPECT_TRUE(map.contains({"A", "running-paired"}));
  EXPECT_FALSE(map.contains({"gone", "running-unpaired"}));
  EXPECT_TRUE(map.contains({std::nullopt, "running-no-owner"}));
}

// The first two errors share one code, so a receiver cannot tell them apart by it. The other five
// have a code each.
TEST(ReasonCodes, OneForEachBackendError) {
  using runtime_settings::generate::pump::reason_for;
  EXPECT_EQ(reason_for(llm::BackendError::not_configured()), "ollama_unreachable");
  EXPECT_EQ(reason_for(llm::BackendError::unreachable("x")), "ollama_unreachable");
  EXPECT_EQ(reason_for(llm::BackendError::model_not_found("m")), "ollama_no_active_model");
  EXPECT_EQ(reason_for(llm::BackendError::model_load_failed("x")), "model_load_failed");
  EXPECT_EQ(reason_for(llm::BackendError::unsupported()), "unsupported_model");
  EXPECT_EQ(reason_for(llm::BackendError::too_large()), "model_too_large");
  EXPECT_EQ(reason_for(llm::BackendError::internal("x")), "internal_error");
}

namespace pulse = runtime_settings::generate::pulse;

struct PulseFixture : ::testing::Test {
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  runtime::RuntimePulse p;
  // Without this the pulse functions would send no events, and the tests that read them would find
  // nothing.
  PulseFixture() { p.status_visible->store(true); }

  // The figures are guarded by the stream's mutex. The lock ends with this call, so it is not held
  // while a pulse function runs.
  double tps() {
    std::lock_guard lock(p.stream->mutex);
    return p.stream->figures.tps;
  }
  // Puts a rate in place before a stream begins, standing for what an earlier stream left to
  // average against.
  void set_tps(double v) {
    std::lock_guard lock(p.stream->mutex);
    p.stream->figures.tps = v;
  }
  // Keeps the order of sending, so a test can address events by position.
  std::vector<json> events(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
};

// The streams below end a few seconds after the epoch: their day's counts are read on that day.
const auto kStampDay = std::chrono::system_clock::time_point(std::chrono::seconds(9));

TEST_F(PulseFixture, MovingAverage) {
  struct Case {
    double stored;
    std::int64_t interval_ms;
    double expected;
  };
  // The momentary rate is 1000 / interval, with the interval raised to at least 1 ms, so 0 ms
  // gives 1000 and not a division by zero. A stored 0 is replaced outright: 250 ms gives 4.
  // Otherwise the result is 0.7 of the stored rate plus 0.3 of the new: 10 and 50 ms give 7 + 6 =
  // 13.
  const Case cases[] = {{0, 250, 4.0}, {0, 0, 1000.0}, {0, 1, 1000.0}, {10, 100, 10.0}, {10, 50, 13.0}};
  for (const auto& c : cases) {
    set_tps(c.stored);
    // Beginning a stream must leave the stored rate alone, as the check after the first token
    // expects it unchanged.
    pulse::begin_runtime_stream(app, p, 4096);
    pulse::observe_runtime_token_at(app, p, 1'000'000);
    EXPECT_DOUBLE_EQ(tps(), c.stored) << "the first token only sets the times";
    pulse::observe_runtime_token_at(app, p, 1'000'000 + c.interval_ms);
    EXPECT_NEAR(tps(), c.expected, 1e-9) << c.stored << " / " << c.interval_ms;
    pulse::finish_runtime_stream_at(app, p, 1'001'000);
  }
}

TEST_F(PulseFixture, EventsAndCounters) {
  pulse::begin_runtime_stream(app, p, 4096);
  pulse::observe_runtime_token_at(app, p, 5'000);
  pulse::observe_runtime_token_at(app, p, 5'250);
  pulse::finish_runtime_stream_at(app, p, 7'000);
  const auto metrics = events(runtime::events::kRuntimeMetricsChanged);
  // One event each for the beginning, the two tokens and the end.
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[0], json::parse(R"({"tps":0.0,"last_token_at_unix_ms":0,"ctx_used":0,"ctx_max":4096,"streaming":true})"));
  EXPECT_EQ(metrics[2]["tps"], 4.0);
  EXPECT_EQ(metrics[2]["ctx_used"], 2);
  // The end zeroes the rate and the streaming flag but keeps the time of the last token and the
  // context used.
  EXPECT_EQ(metrics[3], json::parse(R"({"tps":0.0,"last_token_at_unix_ms":5250,"ctx_used":2,"ctx_max":4096,"streaming":false})"));
  const auto counters = events(runtime::events::kRuntimeCountersChanged);
  // Tokens alone do not send the counters; they go out once, when the stream ends.
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0]["last_tokens_served"], 2);
  EXPECT_EQ(counters[0]["tokens_today"], 2);
  EXPECT_EQ(counters[0]["chats_today"], 1) << "a stream that served a token is one chat, counted as it ends";
  // The end was given as 7,000 ms, and the counter is in whole seconds.
  EXPECT_EQ(counters[0]["last_stream_ended_at_unix_s"], 7);
  // The sample is 4.0 although the final metrics show 0.0, so the rate has to be recorded before
  // it is reset.
  EXPECT_EQ(counters[0]["recent_tps_samples"], json::parse("[4.0,0.0,0.0]"));

  // A stream without tokens: only metrics events, no counter changes.
  const auto before = app->events().size();
  pulse::begin_runtime_stream(app, p, 4096);
  pulse::finish_runtime_stream_at(app, p, 8'000);
  EXPECT_EQ(events(runtime::events::kRuntimeCountersChanged).size(), 1u);
  // The two new events are the metrics for the beginning and the end.
  ASSERT_EQ(app->events().size(), before + 2);
  EXPECT_EQ(events(runtime::events::kRuntimeMetricsChanged).back()["streaming"], false);
  // The pair holds the day's chats first and its tokens second.
  EXPECT_EQ(p.counters->today(kStampDay).second, 2u);
  EXPECT_EQ(p.counters->today(kStampDay).first, 1u) << "a stream that served nothing is no chat";

  // An event whose payload equals the last one sent is not sent again.
  pulse::finish_runtime_stream_at(app, p, 9'000);
  EXPECT_EQ(app->events().size(), before + 2);
}

TEST_F(PulseFixture, HiddenStatusSendsNothingButKeepsCounting) {
  p.status_visible->store(false);
  pulse::begin_runtime_stream(app, p, 100);
  pulse::observe_runtime_token_at(app, p, 1'000);
  pulse::observe_runtime_token_at(app, p, 1'100);
  pulse::finish_runtime_stream_at(app, p, 2'000);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(p.counters->today(kStampDay).second, 2u);
  EXPECT_EQ(p.counters->today(kStampDay).first, 1u);
  // Two tokens 100 ms apart give 1000 / 100 = 10, recorded even though no event was sent.
  EXPECT_DOUBLE_EQ(p.counters->recent_tps_samples[0].load(), 10.0);
  p.status_visible->store(true);
  // Turning the status on is followed by a new stream, whose first event carries the token time
  // from the hidden one.
  pulse::begin_runtime_stream(app, p, 100);
  ASSERT_EQ(events(runtime::events::kRuntimeMetricsChanged).size(), 1u);
  EXPECT_EQ(events(runtime::events::kRuntimeMetricsChanged)[0]["last_token_at_unix_ms"], 1100) << "the current values";
}

// The clock is passed in, so both edges are exact: a claim 9,999 ms after the stamp is refused and
// one at 10,000 ms succeeds. The refused claims must not move the stamp, or the later one would
// fall within a new window.
TEST(SwapStamp, TenSecondWindowWithAnInjectedClock) {
  std::atomic<std::uint64_t> stamp{0};
  const std::int64_t t0 = 1'700'000'000'000;
  EXPECT_TRUE(llm::engine::swap_stamp::claim(stamp, t0).claimed);
  const auto refused = llm::engine::swap_stamp::claim(stamp, t0 + 9'999);
  EXPECT_FALSE(refused.claimed);
  EXPECT_EQ(refused.ago_ms, 9'999);
  EXPECT_FALSE(llm::engine::swap_stamp::claim(stamp, t0 - 5).claimed) << "a stamp in the future refuses";
  EXPECT_TRUE(llm::engine::swap_stamp::claim(stamp, t0 + 10'000).claimed);
  EXPECT_EQ(stamp.load(), static_cast<std::uint64_t>(t0 + 10'000));

  // A switch clears only its own stamp.
  llm::engine::swap_stamp::release(stamp, t0);
  EXPECT_EQ(stamp.load(), static_cast<std::uint64_t>(t0 + 10'000));
  llm::engine::swap_stamp::release(stamp, t0 + 10'000);
  EXPECT_EQ(stamp.load(), 0u);
}

// Whichever thread comes first, the other must lose: a claim at 1,000,001 finds a stamp 1 ms old,
// and one at 1,000,000 finds a stamp in the future. Reading and writing the stamp as separate
// steps could let both win, and the 200 rounds give that a chance to show.
TEST(SwapStamp, TwoClaimsAtOnceOnlyOneWins) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<std::uint64_t> stamp{0};
    std::atomic<int> wins{0};
    std::thread a([&] { wins += llm::engine::swap_stamp::claim(stamp, 1'000'000).claimed; });
    std::thread b([&] { wins += llm::engine::swap_stamp::claim(stamp, 1'000'001).claimed; });
    a.join();
    b.join();
    // Checked after both joins, when both results have been added.
    ASSERT_EQ(wins.load(), 1);
  }
}

// The length limit is inclusive at 512. Surrounding spaces and letters beyond ASCII are accepted,
// so an id is not trimmed or restricted to plain letters.
TEST(ModelId, LengthAndControlCharacters) {
  EXPECT_TRUE(models::valid_model_id(std::string(512, 'a')));
  EXPECT_FALSE(models::valid_model_id(std::string(513, 'a')));
  EXPECT_FALSE(models::valid_model_id(""));
  EXPECT_TRUE(models::valid_model_id(" spaced "));
  EXPECT_TRUE(models::valid_model_id("caf\xC3\xA9"));
  // The two-byte entries are U+0085 and U+009F, control characters above ASCII that a check of
  // single bytes below 0x20 would miss. The last entry, 0xFF, cannot occur in valid UTF-8.
  for (const char* bad : {"a\x7F", "a\tb", "a\nb", "a\xC2\x85", "a\xC2\x9F", "\xFF"})
    EXPECT_FALSE(models::valid_model_id(bad)) << bad;
  EXPECT_TRUE(models::valid_model_id("a\xC2\xA0")) << "U+00A0 is no control character";
}

}  // namespace
}  // namespace quorva::network::bridge::handlers
