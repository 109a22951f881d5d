#pragma once
// An application handle that records the events emitted to the page and can be told to fail. An event
// that does not match its declaration (support/declared_events.hpp) fails the test that sent it.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app_handle.hpp"
#include "support/declared_events.hpp"

namespace quorva::testing {

class RecordingAppHandle final : public runtime::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    if (auto problem = event_problem(event, payload_json)) ADD_FAILURE() << *problem;
    if (auto hook = before_emit()) hook(event, payload_json);
    std::lock_guard lock(mutex_);
    if (fail_ > 0) {
      --fail_;
      return std::unexpected(std::string("window is gone"));
    }
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shows_;
  }
  void hide_main_window() override {
    std::lock_guard lock(mutex_);
    ++hides_;
  }

  // Runs on the emitting thread before each event is recorded, outside the recorder's lock.
  using Hook = std::function<void(std::string_view event, const std::string& payload)>;
  void set_before_emit(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  Hook before_emit() const {
    std::lock_guard lock(mutex_);
    return hook_;
  }

  void fail_next(int count) {
    std::lock_guard lock(mutex_);
    fail_ = count;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }
  int hides() const {
    std::lock_guard lock(mutex_);
    return hides_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  Hook hook_;
  int fail_ = 0;
  int shows_ = 0;
  int hides_ = 0;
};

}  // namespace quorva::testing
