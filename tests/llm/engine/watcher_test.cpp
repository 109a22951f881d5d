// The engine watcher's helpers (default-model choice, the auto-load announcement) and its stand-aside rules.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorva::llm::engine
