#pragma once
// A command table over a booted state in a private home, with a recording opener and a scripted folder
// picker, and helpers that call a command and wait for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "ipc/command_table.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

// What the opener was handed; fails when told to.
struct RecordingOpener {
  std::mutex mutex;
  std::vector<std::string> launched;  // file: URIs
  std::vector<std::string> opened;    // addresses through open_url
  bool fail = false;

  void fill(ipc::ShellActions& shell) {
    shell.launch_uri = [this](const std::string& uri) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (fail) return std::unexpected(std::string("no handler"));
      launched.push_back(uri);
      return {};
    };
    shell.open_url = [this](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (fail) return std::unexpected(std::string("no handler"));
      opened.emplace_back(url);
      return {};
    };
  }
};

// Answers each pick with the next scripted answer and records the starting folders.
class ScriptedPicker final : public ipc::FolderPicker {
 public:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;
  void push(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  Answer pick(const std::filesystem::path& start) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(start);
    if (answers_.empty()) return std::optional<std::filesystem::path>();
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  std::vector<std::filesystem::path> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::filesystem::path> starts_;
};

// Dispatches and waits for the answer.
inline ipc::CallAnswer call_on(ipc::CommandTable& table, std::string name, const nlohmann::json& args) {
  PendingCall pending(std::move(name), args.dump());
  EXPECT_TRUE(table.dispatch(pending.call));
  EXPECT_TRUE(pending.answered_within(std::chrono::seconds(20)));
  return pending.answer.get();
}

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture()
      : state_(state::AppState::boot(std::make_shared<FakeSecretStore>())),
        app_(std::make_shared<RecordingAppHandle>()),
        control_(std::make_shared<RecordingShellControl>()),
        picker_(std::make_shared<ScriptedPicker>()) {
    state_->app_handle->set(app_);
    table_ = make_table(state_, app_);
  }

  std::unique_ptr<ipc::CommandTable> make_table(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<RecordingAppHandle> app) {
    ipc::CommandServices services;
    services.shell.folder_picker = picker_;
    opener_.fill(services.shell);
    return std::make_unique<ipc::CommandTable>(runtime_, std::move(state), std::move(app), std::move(services));
  }

  ipc::CallAnswer call(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_on(*table_, std::move(name), args);
  }
  // The result of a call that must succeed, as JSON.
  nlohmann::json ok(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.json;
    return nlohmann::json::parse(a.json);
  }
  // The IpcError kind of a call that must fail ("" when it succeeded).
  std::string kind(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = call(name, args);
    if (a.ok) return "";
    auto j = nlohmann::json::parse(a.json);
    return j.is_object() ? j.value("kind", "?") : j.dump();
  }

  config::DesktopSettings live() { return *state_->settings->read_blocking(); }
  static config::DesktopSettings stored() { return config::load(); }
  // The live record as the page sends it back.
  nlohmann::json settings_json() { return ok("get_settings"); }

  std::vector<RecordingAppHandle::Event> events_named(std::string_view name) const {
    std::vector<RecordingAppHandle::Event> out;
    for (auto& e : app_->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  TempHome home_;
  runtime::IoRuntime runtime_{2};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<RecordingShellControl> control_;
  std::shared_ptr<ScriptedPicker> picker_;
  RecordingOpener opener_;
  std::unique_ptr<ipc::CommandTable> table_;
};

}  // namespace quorva::testing
