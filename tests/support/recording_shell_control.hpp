#pragma once
// A shell control that records the exit request instead of ending the process, and answers calls of the
// page into futures.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/page_call.hpp"
#include "shell/page_bridge.hpp"
#include "shell/quit.hpp"

namespace quorva::testing {

class RecordingShellControl final : public shell::ShellControl {
 public:
  void flush_log() override {
    std::lock_guard lock(mutex_);
    steps_.push_back("flush_log");
  }
  void request_exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back("exit " + std::to_string(code));
    }
    if (on_exit) on_exit(code);
  }
  bool has_tray() const override { return tray; }
  bool page_up() const override { return page; }

  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  int exits() const {
    int n = 0;
    for (const auto& s : steps())
      if (s.starts_with("exit ")) ++n;
    return n;
  }

  bool tray = true;
  bool page = true;
  // Runs inside request_exit, to look at the world at the moment of the exit request.
  std::function<void(int)> on_exit;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The argument text of a test call, parsed as the page bridge parses it (text that is no JSON at all stays
// an empty object).
inline nlohmann::ordered_json call_args(std::string_view args_json) {
  auto parsed = nlohmann::ordered_json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::ordered_json::object() : parsed;
}

// A call whose answer lands in a future: an application command (ipc::PageCall) or a shell operation
// (page_bridge::PluginCall, its name split as the page bridge splits it).
template <class Call>
struct PendingCallOf {
  Call call;
  std::shared_ptr<std::promise<ipc::CallAnswer>> promise = std::make_shared<std::promise<ipc::CallAnswer>>();
  std::future<ipc::CallAnswer> answer = promise->get_future();

  PendingCallOf(std::string name, std::string_view args_json = "{}", std::string window = "main") {
    if constexpr (std::is_same_v<Call, shell::page_bridge::PluginCall>) {
      const auto split = shell::page_bridge::plugin_name(name);
      if (split) {
        call.plugin = std::string(split->plugin);
        call.command = std::string(split->command);
      }
    }
    call.name = std::move(name);
    call.args = call_args(args_json);
    call.window_label = std::move(window);
    call.respond = [p = promise](ipc::CallAnswer a) { p->set_value(std::move(a)); };
  }
  bool answered_within(std::chrono::milliseconds d) {
    return answer.wait_for(d) == std::future_status::ready;
  }
};
using PendingCall = PendingCallOf<ipc::PageCall>;
using PendingPluginCall = PendingCallOf<shell::page_bridge::PluginCall>;

}  // namespace quorva::testing
