#pragma once
// A program that runs a download, quits or is killed, and starts again on the same home: each run boots its
// own state and command table on one run time; helpers read the state file, the window's events and the
// queue list as the next start sees them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "ipc/command_fixture.hpp"
#include "ipc/commands/models/restore.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {

class RestartFixture : public ::testing::Test {
 protected:
  TempHome home_;
  runtime::IoRuntime runtime_{2};
  std::filesystem::path state_file_ = *downloads::persistence::state_file_path();

  struct Run {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::unique_ptr<ipc::CommandTable> table;
  };

  Run boot_with(state::BootOptions options, ipc::CommandServices services = {}) {
    Run r;
    r.state = state::AppState::boot(std::make_shared<FakeSecretStore>(), std::move(options));
    r.state->app_handle->set(r.app);
    r.table = std::make_unique<ipc::CommandTable>(runtime_, r.state, r.app, std::move(services));
    return r;
  }
  // The start's restore of the paused downloads, with the hub at `hub`.
  void restore(Run& r, llm::Endpoints hub = {}) {
    on_core(ipc::commands::models::restore::restore_paused_downloads_on_boot(r.app, r.state, std::move(hub)));
  }
  template <class T>
  T on_core(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  static std::vector<nlohmann::json> payloads(const Run& r, std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : r.app->events())
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  static bool wait(const std::function<bool()>& done) { return eventually(done, std::chrono::seconds(30)); }
  std::vector<downloads::persistence::PausedEntry> saved() { return on_core(downloads::persistence::load_from(state_file_)); }
  nlohmann::json listed(Run& r) {
    return nlohmann::json::parse(call_on(*r.table, "list_install_queue", nlohmann::json::object()).json);
  }
  bool idle(const Run& r) {
    return !on_core([](auto q) -> boost::asio::awaitable<bool> { co_return (co_await q->lock())->running; }(
        r.state->download_queue));
  }
  // The state file written every 30 ms while a download runs, so a test sees a checkpoint early.
  void checkpoint_often(Run& r) {
    on_core([](auto q) -> boost::asio::awaitable<void> {
      (co_await q->lock())->checkpoints.every = std::chrono::milliseconds(30);
    }(r.state->download_queue));
  }
  // Waits until the state file keeps one entry with some bytes: that entry, as it stood then.
  downloads::persistence::PausedEntry kept_with_bytes() {
    std::optional<downloads::persistence::PausedEntry> kept;
    EXPECT_TRUE(wait([&] {
      const auto entries = saved();
      if (entries.size() == 1 && entries[0].bytes_downloaded > 0) kept = entries[0];
      return kept.has_value();
    }));
    return kept.value_or(downloads::persistence::PausedEntry{});
  }
  // The quit's pause of `r`, waited for: the bytes its one entry keeps (0 when it keeps none).
  std::uint64_t quit(Run& r) {
    on_core(downloads::queue::pause_for_exit(r.state->download_queue));
    EXPECT_TRUE(wait([&] { return idle(r); }));
    const auto at_exit = saved();
    EXPECT_EQ(at_exit.size(), 1u);
    return at_exit.empty() ? 0 : at_exit[0].bytes_downloaded;
  }
  // No stale row beside the installed one: the list holds that row, done, or nothing once it is pruned.
  void expect_no_row_but_done(Run& r) {
    const auto rows = listed(r);
    EXPECT_LE(rows.size(), 1u);
    for (const auto& row : rows) EXPECT_EQ(row["state"], "done") << row;
  }
};

}  // namespace quorva::testing
