// The Home page's live figures and the host-fit commands: what each answers, what it emits and when it holds
// an event back.

#include "ipc/commands/status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "command_fixture.hpp"
#include "support/gpu_tools.hpp"

namespace quorva::ipc::commands::status {
namespace {

using nlohmann::json;
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

// Rebuilds table_ with the GPU probe pointed at the tools in tools_, so the GPU figures below are
// fixed. Memory and thread counts still come from the machine running the tests, which is why they
// are checked only loosely or replaced through caps().
class StatusCommands : public testing::CommandFixture {
 protected:
  StatusCommands() {
    tools_.install("nvidia-smi", "nvidia-one-gpu");
    CommandServices services;
    services.llm_endpoints = tools_.endpoints();
    table_ = std::make_unique<CommandTable>(runtime_, state_, app_, std::move(services));
  }
  // Parsed keeping the key order the core wrote.
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    // An ordered_json keeps the keys as they stand in the text. A plain json would sort them, and
    // a check of key order would then prove nothing.
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events_named(name)) out.push_back(nlohmann::ordered_json::parse(e.payload));
    return out;
  }
  // The answer's JSON text as written, for checks of key order.
  std::string text(std::string name, const json& args = json::object()) {
    // A function that returns a value cannot use ASSERT_TRUE, so a refused call is recorded as a
    // failure and its error text is still returned to the caller.
    const auto a = call(std::move(name), args);
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  // A host record as system_capabilities answers it, with the figures classify_fit reads replaced.
  json caps(std::uint64_t free_ram, std::uint64_t vram, std::uint32_t threads) {
    // Starting from a real answer keeps all the other fields the record's reader may ask for. Only
    // the three replaced figures are under the test's control.
    auto c = ok("system_capabilities");
    c["free_ram_bytes"] = free_ram;
    c["vram_bytes"] = vram;
    c["cpu_threads"] = threads;
    return c;
  }

  // Constructed before the constructor body, which installs the tool into it and takes its
  // endpoints.
  testing::GpuToolDir tools_;
};

// Calls metrics_payload directly, without a command. Headroom depends on free bytes alone: below 1
// GiB is "swap", from 1 GiB up to one byte under 4 GiB is "tight", and 4 GiB or more is "ok". The
// share is free * 100 / total, rounded down: 900 MiB of 16384 MiB is 5.49 and gives 5. In the last
// row the product stops at UINT64_MAX, and dividing that by the same total gives 1.
TEST(MetricsPayload, HeadroomAndTheFreeShareFollowTheProbe) {
  struct Case {
    std::uint64_t free;
    std::uint64_t total;
    const char* headroom;
    int pct;
  } cases[] = {
      {900 * kMiB, 16 * kGiB, "swap", 5},
      {kGiB - 1, 16 * kGiB, "swap", 6},
      {kGiB, 16 * kGiB, "tight", 6},
      {4 * kGiB - 1, 16 * kGiB, "tight", 24},
      {4 * kGiB, 16 * kGiB, "ok", 25},
      {3, 7, "swap", 42},  // rounds down
      {5, 0, "swap", 100},  // a total of 0 counts as 1, and the share is capped
      {UINT64_MAX, UINT64_MAX, "ok", 1},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " of " + std::to_string(c.total));
    llm::hardware::SystemCaps host;
    host.free_ram_bytes = c.free;
    host.total_ram_bytes = c.total;
    const auto p = metrics_payload(host);
    EXPECT_EQ(p.headroom, c.headroom);
    EXPECT_EQ(p.free_ram_ratio_pct, c.pct);
    EXPECT_EQ(p.free_ram_bytes, c.free);
  }
}

// The snapshot command ignores the visibility flag that holds back the RTT tick, so the flag is
// first checked to be false. The GPU figures agree with each other: 1192 MB used and 7000 MB free
// make 8192 MB.
TEST_F(StatusCommands, TheMetricsSnapshotEmitsEvenWhileHiddenWithTheGpuFigures) {
  ASSERT_FALSE(state_->runtime_pulse->status_visible->load());
  const auto answer = ok("system_metrics_snapshot");
  const auto ticks = payloads("system_metrics:tick");
  ASSERT_EQ(ticks.size(), 1u);
  const auto& t = ticks[0];
  EXPECT_EQ(answer, t) << "the answer is the tick's payload";
  EXPECT_EQ(t["vram_total_mb"], 8192);
  EXPECT_EQ(t["vram_used_mb"], 1192);
  EXPECT_EQ(t["vram_free_mb"], 7000);
  EXPECT_EQ(t["gpu_class"], "discrete");
  EXPECT_GT(t["free_ram_bytes"].get<std::uint64_t>(), 0u);
  // The comparison of the whole list fixes both the set of keys and the order in which they are
  // written.
  std::vector<std::string> keys;
  for (auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"free_ram_bytes", "free_ram_ratio_pct", "vram_used_mb", "vram_total_mb",
                                            "vram_free_mb", "gpu_class", "headroom"}));

  // Without the tool the figures change, so they go out again.
  tools_.remove("nvidia-smi");
  // The removed tool is missed on the very next call, so the probe result is not kept from the
  // first one. The payload now differs from the last tick, which makes a second tick certain.
  EXPECT_EQ(ok("system_metrics_snapshot")["vram_total_mb"], nullptr);
  const auto after = payloads("system_metrics:tick");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["vram_total_mb"], nullptr) << "an unknown GPU passes on as null";

  // Asked again, the answer carries the figures whether or not a tick went out (free memory moves between
  // calls): a window loaded again gets no tick for figures already sent.
  const auto again = ok("system_metrics_snapshot");
  EXPECT_EQ(again["gpu_class"], after[1]["gpu_class"]);
  EXPECT_EQ(again["vram_total_mb"], nullptr);
}

// A figure is remembered only when it is sent. The first 42 is published while hidden and leaves
// no trace, so the same 42 goes out once the page is shown. Later 43 is sent, a hidden 42 is
// dropped, and a shown 43 is held back as unchanged; the last 42 differs from 43 and is sent.
TEST_F(StatusCommands, PeerRttIsSentOnlyWhileShownAndOnlyWhenItChanges) {
  struct Step {
    std::optional<bool> visible;  // set before publishing
    std::uint32_t rtt;
    bool sent;
  } steps[] = {
      {std::nullopt, 42, false},  // hidden at start
      {true, 42, true},
      {std::nullopt, 42, false},
      {std::nullopt, 43, true},
      {false, 42, false},  // hidden: nothing, and the slot keeps 43
      {true, 43, false},
      {std::nullopt, 42, true},
  };
  // Counts all ticks expected so far, because payloads() returns every matching event since the
  // test began and not just the newest.
  std::size_t sent = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    if (s.visible) {
      EXPECT_EQ(ok("set_status_visible", {{"visible", *s.visible}}), nullptr);
    }
    EXPECT_EQ(ok("publish_peer_rtt", {{"rttMs", s.rtt}}), nullptr);
    if (s.sent) ++sent;
    const auto ticks = payloads("peer_rtt:tick");
    // Stops the test on a mismatch, which also keeps back() below from being called on an empty
    // list.
    ASSERT_EQ(ticks.size(), sent);
    if (s.sent) {
      EXPECT_EQ(ticks.back().dump(), json({{"rtt_ms", s.rtt}}).dump());
    }
  }
}

// The figure may be remembered only after the emit succeeds. If the failed emit stored 42, the
// second publish would look unchanged and the window would never get it.
TEST_F(StatusCommands, AFailedRttEmitIsTriedAgainWithTheSameFigure) {
  ok("set_status_visible", {{"visible", true}});
  app_->fail_next(1);
  ok("publish_peer_rtt", {{"rttMs", 42}});
  EXPECT_TRUE(payloads("peer_rtt:tick").empty());
  ok("publish_peer_rtt", {{"rttMs", 42}});
  EXPECT_EQ(payloads("peer_rtt:tick").size(), 1u);
}

TEST_F(StatusCommands, TheCelebrationIsHandedOutOnceUnderConcurrentCalls) {
  std::vector<std::unique_ptr<testing::PendingCall>> calls;
  for (int i = 0; i < 32; ++i) {
    // Each pending call lives on the heap, so a growing vector does not move one that has already
    // been dispatched. All 32 are dispatched before the first answer is awaited, which lets them
    // overlap.
    calls.push_back(std::make_unique<testing::PendingCall>("take_first_handshake_celebration", "{}"));
    ASSERT_TRUE(table_->dispatch(calls.back()->call));
  }
  int trues = 0;
  for (auto& c : calls) {
    // The bounded wait comes before get(), so a call that is never answered fails the test instead
    // of hanging it.
    ASSERT_TRUE(c->answered_within(std::chrono::seconds(10)));
    const auto a = c->answer.get();
    ASSERT_TRUE(a.ok);
    trues += a.json == "true";
  }
  // Exactly one caller wins, whichever it is. A separate read and write of the flag could let two
  // callers see it unset. The call after that shows the flag stays taken.
  EXPECT_EQ(trues, 1);
  EXPECT_EQ(ok("take_first_handshake_celebration"), false);
}

TEST_F(StatusCommands, CountersStartAtZeroAndChatsCountWithoutAnEvent) {
  EXPECT_EQ(text("runtime_counters_snapshot"),
            R"({"last_tokens_served":0,"last_stream_ended_at_unix_s":0,"chats_today":0,"tokens_today":0,)"
            R"("recent_tps_samples":[0.0,0.0,0.0]})");
  // The page is made visible so that a missing event cannot be put down to it being hidden. The
  // event count is taken afterwards, leaving out anything this command itself emits.
  ok("set_status_visible", {{"visible", true}});
  const auto before = app_->events().size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("mark_chat_started"), nullptr);
  EXPECT_EQ(ok("runtime_counters_snapshot")["chats_today"], 3);
  EXPECT_EQ(app_->events().size(), before);
}

TEST_F(StatusCommands, SystemCapabilitiesAnswersTheProbe) {
  const auto c = ok("system_capabilities");
  EXPECT_EQ(c["gpu_name"], "NVIDIA GeForce RTX 4060");
  EXPECT_EQ(c["vram_total_mb"], 8192);
  // The byte figure is the MiB figure times 2^20: 8192 MiB is 8589934592 bytes.
  EXPECT_EQ(c["vram_bytes"], 8192 * kMiB);
  EXPECT_GE(c["cpu_threads"].get<int>(), 1);
}

// Up to half the free RAM fits comfortably: 8 GiB of 16 does, and one more byte is tight. A model
// exactly as large as the VRAM, 4 GiB in 4 GiB, still offloads. The largest figures catch
// overflow: doubling UINT64_MAX in 64 bits would wrap to UINT64_MAX - 1, which is below the free
// RAM and would pass as comfortable.
TEST_F(StatusCommands, ClassifyFitJudgesTheGivenRecordWithoutWrapping) {
  struct Case {
    const char* label;
    std::uint64_t size;
    std::uint64_t free_ram;
    std::uint64_t vram;
    std::uint32_t threads;
    const char* expected;
  } cases[] = {
      {"half the free RAM", 8 * kGiB, 16 * kGiB, 0, 8, R"({"fit":"fits_comfortably","speed":"ok","gpu_offload":false})"},
      {"one byte more", 8 * kGiB + 1, 16 * kGiB, 0, 8, R"({"fit":"fits_tight","speed":"ok","gpu_offload":false})"},
      {"offloads", 4 * kGiB, 16 * kGiB, 4 * kGiB, 8, R"({"fit":"fits_comfortably","speed":"fast","gpu_offload":true})"},
      {"no threads", 2 * kGiB, 0, 0, 0, R"({"fit":"may_swap","speed":"slow","gpu_offload":false})"},
      {"largest figures", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX,
       R"({"fit":"may_swap","speed":"slow","gpu_offload":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(text("classify_fit", {{"sizeBytes", c.size}, {"caps", caps(c.free_ram, c.vram, c.threads)}}),
              c.expected);
  }
  // The record is read by its own reader: a broken one is refused before the body runs.
  auto broken = caps(1, 1, 1);
  // Everything else in the record stays valid, so the refusal can only be about the erased key,
  // and the message has to name it.
  broken.erase("cpu_threads");
  const auto a = call("classify_fit", {{"sizeBytes", 1}, {"caps", broken}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("cpu_threads"), std::string::npos) << a.json;
}

TEST_F(StatusCommands, CuratedListIsScoredForTheGivenRecord) {
  const auto c = caps(64 * kGiB, 24 * kGiB, 16);
  const auto answer = ok("curated_llms_for_host", {{"caps", c}});
  ASSERT_TRUE(answer.is_array());
  std::size_t models = 0;
  // Summed over all sections, so the check does not depend on how the eight models are divided
  // among the tiers.
  for (const auto& section : answer) models += section["models"].size();
  EXPECT_EQ(models, 8u);
  EXPECT_EQ(answer.front()["tier"], "recommended");
}

TEST_F(StatusCommands, HardwareChoiceIsKeptInMemoryAndAnUnknownChoiceIsRefusedFirst) {
  // Sets "embedded" first so that the refused call has something to disturb: a handler that fell
  // back to "auto" on an unknown choice would show up in the second read of the state.
  EXPECT_EQ(ok("set_hardware_choice", {{"choice", "embedded"}}), nullptr);
  EXPECT_EQ(*state_->hardware_choice.read_blocking(), state::HardwareChoice::embedded);
  const auto a = call("set_hardware_choice", {{"choice", "gpu"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json).get<std::string>(),
            "invalid args `choice` for command `set_hardware_choice`: unknown variant `gpu`, expected `auto` or "
            "`embedded`");
  EXPECT_EQ(*state_->hardware_choice.read_blocking(), state::HardwareChoice::embedded);
  EXPECT_EQ(ok("set_hardware_choice", {{"choice", "auto"}}), nullptr);
  EXPECT_EQ(*state_->hardware_choice.read_blocking(), state::HardwareChoice::auto_);
  EXPECT_EQ(config::load().backend_port, live().backend_port) << "nothing saved";
}

}  // namespace
}  // namespace quorva::ipc::commands::status
