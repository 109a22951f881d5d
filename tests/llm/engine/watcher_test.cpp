// The engine watcher's helpers (default-model choice, the auto-load announcement) and its stand-aside rules.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <future>

#include "llm/engine/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::engine {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

class Watcher : public testing::EngineFixture {
 protected:
  // The watcher on the fixture's run time until the test ends.
  void start(WatcherRun run) {
    run_ = run;
    task_ = boost::asio::co_spawn(runtime_.executor(), watcher_task(app(), cells(), run, options_, stop_.get_token()),
                                  boost::asio::use_future);
  }
  ~Watcher() override {
    stop_.request_stop();
    if (task_.valid()) {
      EXPECT_EQ(task_.wait_for(30s), std::future_status::ready);
    }
  }

  // Returns once the watcher has looked at the engine's state `n` more times (standing aside or waiting).
  bool looks_more(std::uint64_t n) {
    const auto from = run_.looks->load();
    return eventually([&] { return run_.looks->load() >= from + n; });
  }

  std::stop_source stop_;
  std::future<void> task_;
  WatcherRun run_;
};

TEST_F(Watcher, DefaultModelIsTheFirstListedOneAndNeverOverridesAChoice) {
  // No models: nothing happens.
  run_on(runtime_, auto_select_default_model(app(), cells()));
  EXPECT_FALSE(active_id());

  add_model("alpha.gguf");
  run_on(runtime_, auto_select_default_model(app(), cells()));
  EXPECT_EQ(active_id(), "alpha");
  EXPECT_EQ(frames_of("active_model_changed").size(), 1u);
  EXPECT_EQ(events("settings:active-model-changed").size(), 1u);
  // Only in memory: the settings file keeps no choice.
  EXPECT_FALSE(config::load().active_llm_model_id);

  *state_->active_llm_model_id->write_blocking() = "user-pick";
  run_on(runtime_, auto_select_default_model(app(), cells()));
  EXPECT_EQ(active_id(), "user-pick");
  EXPECT_EQ(frames_of("active_model_changed").size(), 1u);
}

TEST_F(Watcher, TheDefaultPassesOverModelsWhoseHeaderDoesNotRead) {
  testing::TempDir first;
  // Cut short inside the header's counts.
  testing::write_file(first.path() / "broken.gguf", testing::engine_gguf().substr(0, 12));
  {
    auto settings = state_->settings->write_blocking();
    settings->model_dirs = {first.path(), models_dir()};
    ASSERT_TRUE(config::save(*settings));
  }
  // Only the unreadable file: nothing is chosen.
  run_on(runtime_, auto_select_default_model(app(), cells()));
  EXPECT_FALSE(active_id());
  EXPECT_TRUE(frames_of("active_model_changed").empty());

  // It is listed first; the readable one after it is chosen.
  add_model("good.gguf");
  run_on(runtime_, auto_select_default_model(app(), cells()));
  EXPECT_EQ(active_id(), "good");
  ASSERT_EQ(frames_of("active_model_changed").size(), 1u);
  EXPECT_EQ(frames_of("active_model_changed")[0]["id"], "good");
}

TEST_F(Watcher, AutoLoadedIsAnnouncedOnceAndOnlyForTheStartUpModel) {
  struct Case {
    std::string name;
    std::optional<std::string> last_active;
    bool ready;
    std::optional<std::string> active;
    bool emitted;
    bool settled;  // the flag is set afterwards
  } cases[] = {
      {"nothing active at start", std::nullopt, true, "a", false, true},
      {"not ready yet", "a", false, "a", false, false},
      {"no active id now", "a", true, std::nullopt, false, false},
      {"switched meanwhile", "a", true, "b", false, true},
      {"same model ready", "a", true, "a", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = events("engine:auto_loaded").size();
    const auto frames_before = frames_of("active_model_changed").size();
    *state_->engine_status->write_blocking() =
        c.ready ? EngineStatus::of(true, 100, EngineStage::ready) : EngineStatus{};
    *state_->active_llm_model_id->write_blocking() = c.active;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    run_on(runtime_, maybe_emit_auto_loaded(app(), cells(), flag, c.last_active));
    EXPECT_EQ(events("engine:auto_loaded").size() - before, c.emitted ? 1u : 0u);
    EXPECT_EQ(frames_of("active_model_changed").size() - frames_before, c.emitted ? 1u : 0u);
    EXPECT_EQ(flag->load(), c.settled);
    if (c.emitted) {
      EXPECT_EQ(events("engine:auto_loaded").back(), nlohmann::json({{"model_id", "a"}}));
      // Once settled, never again.
      run_on(runtime_, maybe_emit_auto_loaded(app(), cells(), flag, c.last_active));
      EXPECT_EQ(events("engine:auto_loaded").size() - before, 1u);
    }
  }
  // A window that refuses the event: logged, and the phones are told all the same.
  testing::LogCapture logs;
  window_->fail_next(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto frames_before = frames_of("active_model_changed").size();
  run_on(runtime_, maybe_emit_auto_loaded(app(), cells(), flag, std::string("a")));
  EXPECT_TRUE(logs.has("failed to emit engine:auto_loaded"));
  EXPECT_EQ(frames_of("active_model_changed").size(), frames_before + 1);
}

TEST_F(Watcher, StartUpReadsTheActiveIdWithoutWaiting) {
  *state_->active_llm_model_id->write_blocking() = "m";
  EXPECT_EQ(WatcherRun::start(cells()).last_active, "m");
  auto held = state_->active_llm_model_id->write_blocking();
  const auto run = WatcherRun::start(cells());
  EXPECT_FALSE(run.last_active);
  EXPECT_FALSE(run.auto_loaded->load());
  {
    std::lock_guard lock(run.ledger->mutex);
    EXPECT_TRUE(run.ledger->value.empty());
  }
}

TEST_F(Watcher, StandsAsideWhileUnloadedOrWhileAnImageRunsThenStarts) {
  add_model("alpha.gguf");
  state_->llm_unloaded->store(true);
  state_->image_jobs_in_flight->store(1);
  start(WatcherRun::start(cells()));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(child_pid());

  state_->llm_unloaded->store(false);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(stages().empty());  // the image side still holds the GPU

  state_->image_jobs_in_flight->store(0);
  ASSERT_TRUE(eventually([&] { return stored_status().ready; }));
  EXPECT_EQ(active_id(), "alpha");
  // No model was active at start-up: nothing to announce as auto-loaded.
  std::this_thread::sleep_for(2 * options_.endpoints.watcher_period);
  EXPECT_TRUE(events("engine:auto_loaded").empty());
}

TEST_F(Watcher, TheStartUpModelIsAnnouncedOnceItIsReady) {
  add_model("alpha.gguf");
  add_model("beta.gguf");
  *state_->active_llm_model_id->write_blocking() = "beta";
  start(WatcherRun::start(cells()));
  ASSERT_TRUE(eventually([&] { return events("engine:auto_loaded").size() == 1; }));
  EXPECT_EQ(events("engine:auto_loaded")[0], nlohmann::json({{"model_id", "beta"}}));
  EXPECT_EQ(running_path(), (models_dir() / "beta.gguf").string());
  std::this_thread::sleep_for(3 * options_.endpoints.watcher_period);
  EXPECT_EQ(events("engine:auto_loaded").size(), 1u);
}

// ---- waiting for a change ----

// Preparations the log shows (each one that starts from a not-ready status says "probing").
std::size_t preparations(const testing::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.with_message("engine prepare stage"))
    if (testing::LogCapture::field(r, "stage") == "probing") ++n;
  return n;
}
std::size_t failure_warnings(const testing::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.with_message("engine prepare stage"))
    if (r.level == log::Level::warn && testing::LogCapture::field(r, "stage") == "failed") ++n;
  return n;
}

class WaitingWatcher;
struct WaitCase {
  std::string name;
  std::function<void(WaitingWatcher&)> arrange;  // the failure
  std::string cause;                             // the waiting line's cause
  std::size_t attempts;                          // preparations before it waits
  std::function<void(WaitingWatcher&)> nudge;    // a change that does not mend it: one more preparation
  std::function<void(WaitingWatcher&)> mend;     // a change that mends it
  std::string started;                           // the model that then runs
};

class WaitingWatcher : public Watcher, public ::testing::WithParamInterface<WaitCase> {
 public:
  void wake() { llm::engine::wake_watcher(state_->engine_watcher_wake); }
  void add(const std::string& file, const std::string& bytes) { add_model(file, bytes); }
  // A model added where the model list finds it; the model-list watcher's scan then tells the engine.
  void add_good_model_and_scan(const std::string& file) {
    add_model(file, testing::engine_gguf());
    wake();
  }
  // Held until the waiting watcher has looked twice since it began, so one look saw the job (nothing tells
  // it of one).
  void image_job_runs_and_ends() {
    state_->image_jobs_in_flight->store(1);
    EXPECT_TRUE(looks_more(2));
    state_->image_jobs_in_flight->store(0);
  }
  void add_folder_with(const std::string& file) {
    testing::write_file(extra_.path() / file, testing::engine_gguf());
    auto settings = state_->settings->write_blocking();
    settings->model_dirs = {models_dir(), extra_.path()};
  }
  testing::TempDir extra_;
};

TEST_P(WaitingWatcher, PreparesAgainOnlyWhenSomethingChanges) {
  const auto& c = GetParam();
  testing::LogCapture logs;
  c.arrange(*this);
  start(WatcherRun::start(cells()));
  ASSERT_TRUE(eventually([&] { return logs.count("engine watcher waiting for a change") == 1; }));
  EXPECT_EQ(logs.field_of("engine watcher waiting for a change", "cause"), c.cause);
  EXPECT_EQ(preparations(logs), c.attempts);
  EXPECT_EQ(stored_status().stage, EngineStage::failed);
  // The cause was said once, however many attempts met it.
  EXPECT_EQ(failure_warnings(logs), 1u);

  // Nothing changes: no probe fails, nothing is prepared, nothing is said.
  const auto said = logs.records().size();
  ASSERT_TRUE(looks_more(5));
  EXPECT_EQ(preparations(logs), c.attempts);
  EXPECT_EQ(logs.records().size(), said);

  // A change that does not mend it: one attempt, which fails the same way, quietly, and waits again.
  c.nudge(*this);
  ASSERT_TRUE(eventually([&] { return logs.count("engine watcher waiting for a change") == 2; }));
  EXPECT_EQ(preparations(logs), c.attempts + 1);
  EXPECT_EQ(failure_warnings(logs), 1u);

  // A change that mends it: the model starts, and the warning clears.
  c.mend(*this);
  ASSERT_TRUE(eventually([&] { return stored_status().ready; }));
  EXPECT_EQ(active_id(), c.started);
  EXPECT_TRUE(eventually([&] { return logs.has("engine prepare stage cleared"); }));
  EXPECT_EQ(logs.field_of("engine prepare stage cleared", "cause"), c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WaitingWatcher,
    ::testing::Values(
        WaitCase{"NoModels", [](WaitingWatcher&) {}, "no_models_installed", 1,
                 [](WaitingWatcher& t) { t.wake(); },  // the user's Retry (warm_llm) or a list that changed
                 [](WaitingWatcher& t) { t.add_good_model_and_scan("alpha.gguf"); }, "alpha"},
        WaitCase{"OnlyUnreadable",
                 [](WaitingWatcher& t) { t.add("broken.gguf", testing::engine_gguf().substr(0, 12)); },
                 "no_readable_models", 1, [](WaitingWatcher& t) { t.image_job_runs_and_ends(); },
                 [](WaitingWatcher& t) { t.add_folder_with("fresh.gguf"); }, "fresh"},
        WaitCase{"EveryStartFailed",
                 [](WaitingWatcher& t) { t.add("bad.gguf", testing::engine_gguf("unknown_arch")); },
                 // Two failed starts, then the attempt that finds nothing else to start.
                 "unsupported_arch", 3,
                 [](WaitingWatcher& t) { t.wake(); },
                 [](WaitingWatcher& t) { t.add_good_model_and_scan("good.gguf"); }, "good"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST_F(Watcher, AChosenModelThatCannotStartWaitsUntilAnotherIsChosen) {
  add_model("bad.gguf", testing::engine_gguf("unknown_arch"));
  add_model("good.gguf");
  *state_->active_llm_model_id->write_blocking() = "bad";
  testing::LogCapture logs;
  start(WatcherRun::start(cells()));
  ASSERT_TRUE(eventually([&] { return logs.count("engine watcher waiting for a change") == 1; }));
  // Two failed starts and the attempt that reports the remembered failure; "good" is not tried behind the
  // user's back.
  EXPECT_EQ(preparations(logs), 3u);
  EXPECT_EQ(active_id(), "bad");
  *state_->active_llm_model_id->write_blocking() = "good";
  ASSERT_TRUE(eventually([&] { return stored_status().ready; }));
  EXPECT_EQ(running_path(), (models_dir() / "good.gguf").string());
}

TEST_F(Watcher, AHealthyServerIsStillProbedAndAFailedProbePreparesAtOnce) {
  add_model("alpha.gguf");
  testing::LogCapture logs;
  start(WatcherRun::start(cells()));
  ASSERT_TRUE(eventually([&] { return stored_status().ready && child_pid(); }));
  const int first = *child_pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return logs.has("engine watcher recovered"); }));
  EXPECT_EQ(logs.count("engine watcher recovery"), 1u);
  EXPECT_EQ(logs.field_of("engine watcher recovery", "stage"), "starting");
  ASSERT_TRUE(eventually([&] { return stored_status().ready && child_pid() && *child_pid() != first; }));
  EXPECT_FALSE(logs.has("engine watcher waiting for a change"));
}

}  // namespace
}  // namespace quorva::llm::engine
