#pragma once
// A shell control that records the exit request instead of ending the process, and answers calls of the
// page into futures.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/page_call.hpp"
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
  // Runs inside request_exit, to look at the world at the moment of the exit request.
  std::function<void(int)> on_exit;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A page call whose answer lands in a future.
struct PendingCall {
  shell::PageCall call;
  std::shared_ptr<std::promise<shell::CallAnswer>> promise = std::make_shared<std::promise<shell::CallAnswer>>();
  std::future<shell::CallAnswer> answer = promise->get_future();

  PendingCall(std::string name, std::string args_json = "{}", std::string window = "main") {
    call.name = std::move(name);
    call.args_json = std::move(args_json);
    call.window_label = std::move(window);
    call.respond = [p = promise](shell::CallAnswer a) { p->set_value(std::move(a)); };
  }
  bool answered_within(std::chrono::milliseconds d) {
    return answer.wait_for(d) == std::future_status::ready;
  }
};

}  // namespace quorva::testing
