// The director settings frames and the director status, with the "nvidia-smi" stand-in as the GPU tool of
// the state's engine record and sparse model files of chosen sizes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "network/bridge/handlers/director.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace director = network::bridge::handlers::director;
constexpr std::uintmax_t MiB = 1024 * 1024;
constexpr std::string_view kFallbackWarning =
    "director_settings_get: director model id no longer resolves on disk; silently reverted to active-model fallback";

// A base class rather than a member of the fixture: bases are built in the order they are listed,
// so the GPU tool directory exists before HandlerFixture's constructor receives boot options made
// from it. As a member it would be built too late.
struct Tools {
  GpuToolDir gpu;
};

state::BootOptions boot_with(const GpuToolDir& gpu) {
  state::BootOptions boot;
  boot.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, gpu.endpoints());
  return boot;
}

class DirectorHandlers : protected Tools, public HandlerFixture {
 protected:
  DirectorHandlers() : HandlerFixture(boot_with(gpu)) {
    // 11024 is the exact fit for the two models below: 6000 + 4000 + a margin of 1024. One MiB
    // less tips the decision.
    gpu.install_answer("nvidia-smi", gpu_line("11024"));
    sized("active", 6000);
    sized("director", 4000);
  }

  // The file is created empty and then stretched, so it has a size to measure but no model
  // content. The id is the file name without ".gguf".
  std::filesystem::path sized(const std::string& id, std::uintmax_t mib) {
    const auto dir = home_.app_data() / "models";
    std::filesystem::create_directories(dir);
    const auto path = dir / (id + ".gguf");
    std::ofstream(path, std::ios::binary);
    std::filesystem::resize_file(path, mib * MiB);  // sparse: no disk is used
    return path;
  }
  // One GPU with this much free memory; "@fail" and "@hang" as they are.
  static std::string gpu_line(std::string_view free) {
    // The free memory is the second field, so "11024" becomes "49152|11024|0|Test GPU". Answers
    // starting with "@" must stay whole to keep their special meaning.
    if (free.starts_with("@")) return std::string(free);
    return "49152|" + std::string(free) + "|0|Test GPU";
  }
  void free_mib(std::string_view answer) { gpu.set_answer("nvidia-smi", gpu_line(answer)); }

  // Takes one reply off the session. When none comes, the result is a null json, so the caller's
  // comparison fails instead of an empty optional being dereferenced.
  json ask(const std::shared_ptr<TestSession>& s, json frame) {
    EXPECT_TRUE(send(s, frame).has_value());
    auto reply = next(s);
    return reply ? *reply : json();
  }
  // The members are taken by value, so adding the type and the request id leaves a case table's
  // row untouched.
  json set(json members) {
    members["type"] = "director_settings_set";
    members["request_id"] = "r";
    return ask(session(), members);
  }
  json get() { return ask(session(), {{"type", "director_settings_get"}, {"request_id", "g"}}); }
  // The three fields that the get and set replies share. The id and the cap are json so that a
  // test can pass nullptr for "unset".
  static json view(json id, json max, const char* mode) {
    return {{"director_model_id", std::move(id)}, {"max_personas_override", std::move(max)}, {"mode", mode}};
  }
  static json reply(const char* type, const char* rid, json v) {
    v["type"] = type;
    v["request_id"] = rid;
    return v;
  }
  // Fetches the runtime context anew on each call, so a frame reflects the settings and GPU answer
  // put in place just before it.
  json frame() {
    auto context = state_->bridge_runtime_context();
    return run(director::build_director_status_frame(context));
  }
  // Writes to the settings in memory directly, without going through the set frame and its check
  // that the model exists.
  void set_director(std::optional<std::string> id) {
    state_->settings->write_blocking()->director_settings.director_model_id = std::move(id);
  }
};

// The order of the checks matters: the same model or a director of size zero comes first, then
// unknown free memory, and the size comparison last. The fifth row shows it, with size zero and
// unknown memory giving "same_as_active".
TEST(DirectorDecision, FirstMatchWins) {
  // With this active size the sum must not wrap round: kMax + 4000 + 1024 would wrap to 5023,
  // which fits in 1,000,000 and would wrongly read as "concurrent".
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    bool same;
    std::uint64_t active, director;
    std::optional<std::uint64_t> free;
    std::string_view reason;
  };
  // The need is active + director + 1024, and an equal amount of free memory is enough: 11024
  // passes where 11023 does not. With an active size of 0 the need is 4000 + 1024 = 5024.
  const std::vector<Case> cases = {
      {false, 6000, 4000, 11024, "concurrent"},
      {false, 6000, 4000, 11023, "insufficient_vram"},
      {false, 6000, 4000, std::nullopt, "unknown_vram"},
      {true, 6000, 4000, 100, "same_as_active"},
      {false, 6000, 0, std::nullopt, "same_as_active"},
      {false, 0, 4000, 5024, "concurrent"},
      {false, kMax, 4000, 1'000'000, "insufficient_vram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    EXPECT_EQ(director::decide_load_reason(c.same, c.active, c.director, c.free), c.reason);
  }
}

// One running sequence: each step changes the settings or the GPU answer left by the step before,
// so the steps cannot be reordered freely.
TEST_F(DirectorHandlers, StatusFrames) {
  set_active("active");
  set_director("director");
  auto f = frame();
  EXPECT_EQ(f, (json{{"type", "director_status"},
                     {"verb", "director_status"},
                     {"request_id", nullptr},
                     {"active_model", "active"},
                     {"director_model", "director"},
                     {"concurrent", true},
                     {"vram_free_mib", 11024},
                     {"load_reason", "concurrent"},
                     {"mode", "auto"},
                     {"max_personas_override", nullptr}}));

  free_mib("11023");
  f = frame();
  EXPECT_EQ(f["load_reason"], "insufficient_vram");
  EXPECT_EQ(f["concurrent"], false);

  // A broken tool still yields a frame. The free memory is null rather than 0, which would read as
  // a full GPU.
  for (const char* broken : {"@fail", "@hang"}) {
    SCOPED_TRACE(broken);
    free_mib(broken);
    f = frame();
    EXPECT_EQ(f["load_reason"], "unknown_vram");
    EXPECT_TRUE(f["vram_free_mib"].is_null());
  }

  free_mib("11024");
  set_director("active");
  f = frame();
  EXPECT_EQ(f["load_reason"], "same_as_active");
  EXPECT_EQ(f["vram_free_mib"], 11024) << "probed whatever the decision";

  // With no director set, the frame names the active model as the director, and the decision
  // follows from the two being the same.
  set_director(std::nullopt);
  f = frame();
  EXPECT_EQ(f["director_model"], "active");
  EXPECT_EQ(f["load_reason"], "same_as_active");

  // No active model: the director alone plus the margin.
  set_active(std::nullopt);
  set_director("director");
  free_mib("5024");
  f = frame();
  EXPECT_TRUE(f["active_model"].is_null());
  EXPECT_EQ(f["load_reason"], "concurrent");
  free_mib("5023");
  EXPECT_EQ(frame()["load_reason"], "insufficient_vram");

  // With neither model there is nothing to name, so the director is null too, yet the reason stays
  // "same_as_active".
  set_director(std::nullopt);
  f = frame();
  EXPECT_TRUE(f["director_model"].is_null());
  EXPECT_EQ(f["load_reason"], "same_as_active");
}

TEST_F(DirectorHandlers, SettingsChangesAndReadBack) {
  EXPECT_EQ(get(), reply("director_settings_get_reply", "g", view(nullptr, nullptr, "auto")));
  // 4294967297 is 2^32 + 1. The cap is kept in 32 bits, so only the low part survives and the
  // reply shows 1.
  EXPECT_EQ(set({{"director_model_id", "director"}, {"max_personas_override", 4294967297ull}, {"mode", "manual"}}),
            reply("director_settings_set_reply", "r", view("director", 1, "manual")));
  // Loading the configuration again shows that the value was saved, not just held in memory.
  EXPECT_EQ(config::load().director_settings.max_personas_override, 1u);

  struct Case {
    const char* name;
    json members;
    json expected;
  };
  // The rows run in order on the same settings, so each expectation includes what earlier rows
  // left. A member that is absent keeps its value. An id or cap of the wrong kind clears the
  // field, whereas a mode that is not text is ignored.
  const std::vector<Case> cases = {
      {"nothing given", json::object(), view("director", 1, "manual")},
      {"mode in other letters", {{"mode", "Manual"}, {"max_personas_override", 7}}, view("director", 7, "manual")},
      {"mode not text", {{"mode", 1}}, view("director", 7, "manual")},
      {"cap as text clears", {{"max_personas_override", "3"}}, view("director", nullptr, "manual")},
      {"cap", {{"max_personas_override", 3}}, view("director", 3, "manual")},
      {"negative cap clears", {{"max_personas_override", -1}}, view("director", nullptr, "manual")},
      {"cap again", {{"max_personas_override", 4}}, view("director", 4, "manual")},
      {"fractional cap clears", {{"max_personas_override", 2.5}}, view("director", nullptr, "manual")},
      {"non-text id clears", {{"director_model_id", 5}, {"mode", "auto"}}, view(nullptr, nullptr, "auto")},
      {"id again", {{"director_model_id", "director"}}, view("director", nullptr, "auto")},
      {"null id clears", {{"director_model_id", nullptr}}, view(nullptr, nullptr, "auto")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.members), reply("director_settings_set_reply", "r", c.expected));
    // The read back must agree with the set reply, so a reply that merely echoed its request would
    // be caught.
    EXPECT_EQ(get(), reply("director_settings_get_reply", "g", c.expected));
  }
}

TEST_F(DirectorHandlers, AnUnknownModelChangesNothing) {
  ASSERT_EQ(set({{"director_model_id", "director"}, {"max_personas_override", 2}})["type"], "director_settings_set_reply");
  const auto before = config::load();
  // The cap and mode here are acceptable by themselves. They must still not be applied, because
  // the unknown id rejects the frame as a whole.
  EXPECT_EQ(set({{"director_model_id", "nope"}, {"max_personas_override", 9}, {"mode", "manual"}}),
            (json{{"type", "director_settings_set_error"}, {"request_id", "r"}, {"reason", "model_not_found"}}));
  // Both copies are compared, the saved one and then the one in memory, since a change to either
  // alone would leave them apart.
  EXPECT_EQ(config::load().director_settings, before.director_settings);
  EXPECT_EQ(state_->settings->read_blocking()->director_settings, before.director_settings);
}

TEST_F(DirectorHandlers, ADeletedDirectorFallsBackAndIsSavedOnce) {
  ASSERT_EQ(set({{"director_model_id", "director"}, {"mode", "manual"}})["type"], "director_settings_set_reply");
  // The set had to come first, as it refuses an id without a file. The file goes afterwards, so
  // the next get meets a stored id that no longer resolves.
  std::filesystem::remove(home_.app_data() / "models" / "director.gguf");
  LogCapture logs;
  EXPECT_EQ(get(), reply("director_settings_get_reply", "g", view(nullptr, nullptr, "manual")));
  EXPECT_EQ(logs.count(kFallbackWarning), 1u);
  // The get itself saves the cleared id, and the mode chosen earlier stays as it was.
  EXPECT_FALSE(config::load().director_settings.director_model_id);
  EXPECT_EQ(config::load().director_settings.mode, config::DirectorMode::manual);
  EXPECT_EQ(get()["director_model_id"], nullptr);
  EXPECT_EQ(logs.count(kFallbackWarning), 1u) << "later reads find it unset";
}

TEST_F(DirectorHandlers, ASetIsAnsweredThenAnnounced) {
  // Subscribed before the set, so that the announcement has a receiver when it is sent.
  auto peers = state_->peer_broadcast.subscribe();
  set_active("active");
  ASSERT_EQ(set({{"director_model_id", "director"}})["type"], "director_settings_set_reply");
  auto told = peers.try_receive();
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["type"], "director_status");
  EXPECT_EQ((*told)["load_reason"], "concurrent");
  bool window_told = false;
  // The last matching event decides, and its payload must equal the frame the peers got, not
  // merely have the same name.
  for (const auto& e : window_->events())
    if (e.name == "director:status-changed") window_told = json::parse(e.payload) == *told;
  EXPECT_TRUE(window_told);
}

// The two writers change different fields of the same settings. If either saved a stale copy of
// the whole, the other's field would slip back to an earlier round.
TEST_F(DirectorHandlers, APhoneAndTheWindowChangingSettingsAtOnceLoseNothing) {
  constexpr int kRounds = 25;
  std::thread window([&] {
    for (int i = 1; i <= kRounds; ++i)
      run(state::update_settings(*state_, [i](config::DesktopSettings& s) { s.locale = fmt::format("l{}", i); }));
  });
  for (int i = 1; i <= kRounds; ++i) ASSERT_EQ(set({{"max_personas_override", i}})["type"], "director_settings_set_reply");
  // Joined before loading, so that the last locale change is included in what is read.
  window.join();
  const auto saved = config::load();
  EXPECT_EQ(saved.director_settings.max_personas_override, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(saved.locale, fmt::format("l{}", kRounds));
}

TEST_F(DirectorHandlers, EveryModelSwitchAnnouncementCarriesTheDirectorStatus) {
  auto peers = state_->peer_broadcast.subscribe();
  const auto cells = std::make_shared<const llm::engine::EngineContext>(state_->engine_context());
  const llm::engine::App app{window_, cells};
  run(llm::engine::announce_active_model(app, state_->peer_broadcast, "active"));
  // Drains the whole queue, because the announcement may send other frames as well and their order
  // is not part of the check.
  bool director_frame = false;
  while (auto f = peers.try_receive()) director_frame = director_frame || (*f)["type"] == "director_status";
  EXPECT_TRUE(director_frame);
}

}  // namespace
}  // namespace quorva::testing
