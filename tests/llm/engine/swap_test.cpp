// The one server replacement: the switch lock that a switch, a re-warm and an engine start each only try,
// keeping a live child that serves the path, a failed start leaving no path behind, and the switch's
// outcomes and statuses.

#include "llm/engine/swap.hpp"

#include "engine_fixture.hpp"

#include <csignal>
#include <future>

namespace quorva::testing {
namespace {

using llm::engine::swap::Replacement;
using llm::engine::swap::SwitchOutcome;

class Swap : public EngineFixture {
 protected:
  llm::engine::swap::SwitchHooks hooks() {
    llm::engine::swap::SwitchHooks h;
    h.publish = [this](llm::engine::EngineStatus status) -> boost::asio::awaitable<void> {
      const auto a = app();  // kept in this frame: set_engine_status holds it by reference
      co_await llm::engine::set_engine_status(a, state_->engine_status, std::move(status));
    };
    return h;
  }
  llm::engine::swap::SwitchResult switch_to(const std::string& id) {
    return run_on(runtime_, llm::engine::swap::switch_model(cells(), options_, id, models_dir() / (id + ".gguf"), hooks()));
  }
};

TEST_F(Swap, AnEngineStartStepsAsideWhileTheSwitchLockIsHeld) {
  add_model("alpha.gguf");
  auto held = state_->engine_switch_lock->try_lock();
  ASSERT_TRUE(held);
  prepare(llm::engine::fail_ledger::make_shared_ledger());
  EXPECT_FALSE(child_pid()) << "the holder replaces the server; the watcher looks again later";
  EXPECT_TRUE(stages().empty()) << "nor does it publish a status over the holder's";
  held->unlock();
  prepare(llm::engine::fail_ledger::make_shared_ledger());
  EXPECT_TRUE(child_pid());
}

TEST_F(Swap, HeldLockMakesTheSwitchBusyAtOnce) {
  add_model("alpha.gguf");
  auto held = state_->engine_switch_lock->try_lock();
  ASSERT_TRUE(held);
  const auto result = switch_to("alpha");
  EXPECT_EQ(result.outcome, SwitchOutcome::busy);
  EXPECT_FALSE(result.hold);
  EXPECT_FALSE(active_id() == std::optional<std::string>("alpha"));
}

TEST_F(Swap, SwitchOutcomesAndTheirStatuses) {
  add_model("alpha.gguf");
  add_model("beta.gguf");
  add_model("stuck.gguf", engine_gguf("hang"));
  options_.endpoints.ready_budget = std::chrono::seconds(2);

  auto ready = switch_to("alpha");
  EXPECT_EQ(ready.outcome, SwitchOutcome::ready);
  EXPECT_TRUE(ready.hold) << "the caller keeps the lock until the settings are saved";
  EXPECT_TRUE(state_->engine_switch_lock->is_locked());
  ready.hold.reset();
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  const auto pid = child_pid();

  auto same = switch_to("alpha");
  EXPECT_EQ(same.outcome, SwitchOutcome::already_serving);
  EXPECT_EQ(child_pid(), pid);
  same.hold.reset();

  // A restart the caller does not allow.
  auto hooks_refusing = hooks();
  hooks_refusing.claim_restart = [] { return false; };
  auto refused = run_on(runtime_, llm::engine::swap::switch_model(cells(), options_, "beta", models_dir() / "beta.gguf",
                                                                  std::move(hooks_refusing)));
  EXPECT_EQ(refused.outcome, SwitchOutcome::busy);
  EXPECT_EQ(child_pid(), pid);

  EXPECT_EQ(switch_to("stuck").outcome, SwitchOutcome::timed_out);
  EXPECT_FALSE(state_->engine_switch_lock->is_locked());
  EXPECT_EQ(stages().back(), "failed 0");
  EXPECT_EQ(stored_status().error, std::optional<std::string>("engine_load_timeout"));

  std::filesystem::remove(program_);
  auto failed = switch_to("beta");
  EXPECT_EQ(failed.outcome, SwitchOutcome::spawn_failed);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_EQ(stored_status().error, std::optional<std::string>("model_load_failed"));
  EXPECT_FALSE(running_path());
  EXPECT_FALSE(child_pid());
}

// Bytes that are no GGUF file at all.
std::string noise(std::size_t n = 4096) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

TEST_F(Swap, AFileThatCannotServeIsRefusedAndAServerThatExitsBringsThePreviousModelBack) {
  add_model("alpha.gguf");
  add_model("noise.gguf", noise());
  add_model("cut.gguf", engine_gguf().substr(0, 12));
  // A header that reads but breaks the format's rules: the real server refuses it, the stand-in would not.
  add_model("align.gguf", gguf::Writer()
                              .kv("general.architecture", gguf::str("llama"))
                              .kv("general.alignment", gguf::u32(3))
                              .bytes());
  add_model("arch.gguf", engine_gguf("unknown_arch"));
  add_model("silent.gguf", engine_gguf("early_exit"));
  auto first = switch_to("alpha");
  ASSERT_EQ(first.outcome, SwitchOutcome::ready);
  first.hold.reset();
  const auto alpha_pid = child_pid();

  // Refused while alpha serves: nothing stopped, nothing published.
  for (const std::string id : {"noise", "cut", "align"}) {
    SCOPED_TRACE(id);
    const auto published = stages().size();
    const auto refused = switch_to(id);
    EXPECT_EQ(refused.outcome, SwitchOutcome::unservable);
    EXPECT_EQ(refused.failure.code, "not_gguf");
    EXPECT_EQ(refused.failure.message.rfind("The model file could not be read: ", 0), 0u) << refused.failure.message;
    EXPECT_FALSE(refused.hold);
    EXPECT_EQ(child_pid(), alpha_pid);
    EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
    EXPECT_EQ(stages().size(), published);
  }

  // Started, exited before ready: a failed load with the server's reason; alpha is active and served again.
  struct Exit {
    std::string id;
    std::string code;
  } exits[] = {{"arch", "unsupported_arch"}, {"silent", "engine_failed_to_start"}};
  for (const auto& c : exits) {
    SCOPED_TRACE(c.id);
    const auto published = stages().size();
    const auto failed = switch_to(c.id);
    EXPECT_EQ(failed.outcome, SwitchOutcome::load_failed);
    EXPECT_EQ(failed.failure.code, c.code);
    EXPECT_FALSE(failed.failure.message.empty());
    EXPECT_FALSE(failed.hold);
    EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
    const auto statuses = events("engine_status:changed");
    ASSERT_GT(statuses.size(), published + 1);
    const auto& told = statuses[published + 1];  // after "warming"
    EXPECT_EQ(told["stage"], "failed");
    EXPECT_EQ(told["error"], c.code);
    EXPECT_EQ(told["detail"], failed.failure.message);
    EXPECT_NE(engine_log().find("model_switch model=" + c.id + ".gguf token=" + c.code), std::string::npos);
    ASSERT_TRUE(eventually([&] { return stored_status().ready; })) << stored_status().to_json();
    EXPECT_EQ(running_path(), (models_dir() / "alpha.gguf").string());
    EXPECT_TRUE(child_pid());
    EXPECT_NE(child_pid(), alpha_pid);
    ASSERT_TRUE(eventually([&] { return !state_->engine_switch_lock->is_locked(); }));
  }
}

TEST_F(Swap, ReplaceKeepsALiveChildServingThePathOnlyWhenAsked) {
  const auto alpha = add_model("alpha.gguf");
  auto first = run_on(runtime_, llm::engine::swap::replace_server(cells(), options_, alpha));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->how, Replacement::started);
  state_->llm_unloaded->store(true);

  auto kept = run_on(runtime_, llm::engine::swap::replace_server(cells(), options_, alpha, true));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->how, Replacement::kept);
  EXPECT_EQ(kept->pid, first->pid);

  auto restarted = run_on(runtime_, llm::engine::swap::replace_server(cells(), options_, alpha));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->how, Replacement::started);
  EXPECT_NE(restarted->pid, first->pid);
  EXPECT_TRUE(process_dead(first->pid)) << "the old child was killed and reaped";
  EXPECT_FALSE(state_->llm_unloaded->load());
  EXPECT_EQ(run_on(runtime_, llm::engine::swap::wait_ready(*restarted, options_)),
            llm::server::health::ReadyOutcome::ready);
}


TEST_F(Swap, AlreadyServingNeedsALiveChildAndAWaitingSwitchRunsAfterTheHolder) {
  add_model("alpha.gguf");
  auto first = switch_to("alpha");
  ASSERT_EQ(first.outcome, SwitchOutcome::ready);
  first.hold.reset();
  const auto pid = child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Until the exit watch has seen it, the child still counts as alive.
  ASSERT_TRUE(eventually([&] {
    auto slot = state_->llama_server_child->lock_blocking();
    return slot->has_value() && (*slot)->exit_watch().exited();
  }));
  // The running path still names the file, but nothing serves it: restarted, not taken as served.
  auto again = switch_to("alpha");
  EXPECT_EQ(again.outcome, SwitchOutcome::ready);
  EXPECT_NE(child_pid(), pid);
  again.hold.reset();

  // A switch that waits for the lock runs once the holder lets go, instead of answering busy.
  auto held = state_->engine_switch_lock->try_lock();
  ASSERT_TRUE(held);
  auto waiting = hooks();
  waiting.wait_for_lock = true;
  auto future = boost::asio::co_spawn(
      runtime_.executor(),
      llm::engine::swap::switch_model(cells(), options_, "alpha", models_dir() / "alpha.gguf", std::move(waiting)),
      boost::asio::use_future);
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held->unlock();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().outcome, SwitchOutcome::already_serving);
}

TEST_F(Swap, ASwitchWhoseChildLeavesTheSlotIsCancelledAndPublishesNothingMore) {
  add_model("slow.gguf", engine_gguf("", 3000));
  auto future = boost::asio::co_spawn(
      runtime_.executor(),
      llm::engine::swap::switch_model(cells(), options_, "slow", models_dir() / "slow.gguf", hooks()),
      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return child_pid().has_value(); }));
  // What an unload does: take the child out under the slot's lock and end it.
  {
    auto slot = state_->llama_server_child->lock_blocking();
    std::optional<runtime::process::Child> taken = std::move(*slot);
    slot->reset();
  }
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = future.get();
  EXPECT_EQ(result.outcome, SwitchOutcome::cancelled);
  EXPECT_FALSE(result.hold);
  // "warming" is told only while the child is still the switch's: before the child left, or not at all.
  const auto told = stages();
  EXPECT_TRUE(told.empty() || told == std::vector<std::string>{"warming 75"})
      << "no failed or ready status after the child left";
  EXPECT_FALSE(state_->engine_switch_lock->is_locked());
}

}  // namespace
}  // namespace quorva::testing
