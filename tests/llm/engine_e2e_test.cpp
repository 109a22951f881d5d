// The engine from end to end: the core booted on a private home with the stand-in llama-server installed
// where the engine looks for it and a model in the model folder. The watcher brings the engine up by itself,
// a chat streams through the backend, a killed server is noticed and replaced, and a model that fails twice
// is given up on.

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <future>

#include "llm/engine/engine_fixture.hpp"
#include "llm/server/installer.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::engine {
namespace {

using namespace std::chrono_literals;
using testing::engine_gguf;
using testing::run_on;

class EngineEndToEnd : public testing::EngineFixture {
 protected:
  ~EngineEndToEnd() override {
    stop_.request_stop();
    if (task_.valid()) {
      EXPECT_EQ(task_.wait_for(30s), std::future_status::ready);
    }
  }

  std::size_t log_blocks(const std::string& needle) const {
    const auto text = engine_log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::stop_source stop_;
  std::future<void> task_;
};

boost::asio::awaitable<std::string> chat(std::shared_ptr<state::AppState> state, std::string model,
                                         std::vector<std::string>* errors) {
  std::shared_ptr<LlmBackend> backend;
  {
    auto cell = co_await state->llm_backend->read();
    backend = *cell;
  }
  SamplingConfig sampling;
  std::vector<ChatMessage> messages(1);
  messages[0].role = "user";
  messages[0].content = "Say hello";
  auto rx = co_await backend->generate_chat_stream(std::move(model), std::move(messages), sampling,
                                                   ChatGenerateOptions{});
  if (!rx) {
    errors->push_back(std::string(rx.error().code()));
    co_return "";
  }
  std::string text;
  while (auto item = co_await rx->receive()) {
    if (*item) text += **item;
    else errors->push_back(std::string(item->error().code()));
  }
  co_return text;
}

TEST_F(EngineEndToEnd, ComesUpChatsRecoversAndGivesUpOnABrokenModel) {
  // The program sits where the installer puts it.
  ASSERT_EQ(server::installer::binary_path(options_.installer), home_.app_data() / "llama" / "llama-server");
  add_model("qwen-0.5b-Q4_K_M.gguf");
  testing::LogCapture logs;

  const auto run = WatcherRun::start(cells());
  task_ = boost::asio::co_spawn(runtime_.executor(),
                                watcher_task(app(), cells(), run, options_, stop_.get_token()),
                                boost::asio::use_future);

  // 1. Ready by itself, with the model adopted as active and announced.
  ASSERT_TRUE(eventually([&] { return stored_status().ready; })) << testing::read_file(config_logs() / "engine-load.log");
  EXPECT_EQ(active_id(), "qwen-0.5b-Q4_K_M");
  // The status is stored first, then told to the window and the phones: wait for the telling.
  ASSERT_TRUE(eventually([&] {
    const auto told = frames_of("engine_status_changed");
    return stages().size() >= 3 && !told.empty() && told.back()["stage"] == "ready";
  })) << ::testing::PrintToString(stages());
  const auto seq = stages();
  EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 3),
            (std::vector<std::string>{"probing 5", "starting 75", "ready 100"}));
  EXPECT_FALSE(frames_of("active_model_changed").empty());

  // 2. A chat streams tokens through the backend from the server the engine started.
  std::vector<std::string> errors;
  const auto text = run_on(runtime_, chat(state_, "qwen-0.5b-Q4_K_M", &errors));
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_FALSE(text.empty());

  // 3. The server dies behind the engine's back: the watcher notices and starts a new one.
  const auto first_pid = child_pid();
  ASSERT_TRUE(first_pid);
  ASSERT_EQ(::kill(*first_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto pid = child_pid();
    return pid && *pid != *first_pid && stored_status().ready;
  }));
  EXPECT_TRUE(logs.has("engine watcher recovery"));
  errors.clear();
  EXPECT_FALSE(run_on(runtime_, chat(state_, "qwen-0.5b-Q4_K_M", &errors)).empty());
  EXPECT_TRUE(errors.empty());

  // 4. The user picks a model the server cannot load: two failed starts, then it is left alone.
  add_model("broken-arch.gguf", engine_gguf("unknown_arch"));
  *state_->active_llm_model_id->write_blocking() = "broken-arch";
  llm::engine::status::kill_server_child_blocking(state_->llama_server_child);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(run.ledger->mutex);
    return run.ledger->value.is_tombstoned("broken-arch");
  }));
  ASSERT_TRUE(eventually([&] { return stored_status().stage == EngineStage::failed; }));
  // The tombstone holds: the watcher reports it once more, then waits for a change, quiet, starting nothing.
  const auto failures = [&] {
    const auto seq = stages();
    return std::count_if(seq.begin(), seq.end(), [](const std::string& s) { return s.starts_with("failed "); });
  };
  ASSERT_TRUE(eventually([&] { return logs.has("engine watcher waiting for a change"); }));
  const auto failed_before = failures();
  // Three more looks at the engine, and nothing was tried.
  const auto looked = run.looks->load();
  ASSERT_TRUE(eventually([&] { return run.looks->load() >= looked + 3; }));
  EXPECT_EQ(failures(), failed_before);
  const EngineStatus reported = stored_status();
  EXPECT_EQ(reported.stage, EngineStage::failed);
  EXPECT_EQ(reported.error, "unsupported_arch");
  EXPECT_TRUE(reported.detail);
  EXPECT_EQ(log_blocks("engine_prepare model=broken-arch.gguf token=unsupported_arch"), 2u);
  {
    std::lock_guard lock(run.ledger->mutex);
    EXPECT_EQ(run.ledger->value.snapshot("broken-arch")->consecutive_fails, 2u);
  }
  EXPECT_FALSE(child_pid());
  EXPECT_EQ(active_id(), "broken-arch");
  EXPECT_TRUE(logs.has("engine prepare stage: model tombstoned after consecutive fails"));
  const auto told = frames_of("engine_status_changed");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back()["stage"], "failed");
  EXPECT_EQ(told.back()["error"], "unsupported_arch");
}

}  // namespace
}  // namespace quorva::llm::engine
