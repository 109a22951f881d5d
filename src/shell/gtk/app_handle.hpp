#pragma once
// The shell's application handle: events to the page and the main window, reachable from any thread.

#include <memory>

#include "runtime/app_handle.hpp"
#include "shell/gtk/main_window.hpp"

namespace quorva::shell::gtk::app_handle {

class ShellAppHandle final : public runtime::AppHandle {
 public:
  explicit ShellAppHandle(std::weak_ptr<main_window::MainWindow> window) : window_(std::move(window)) {}

  // Refuses an event name that is not UTF-8 or a payload that is not one JSON value; otherwise queues the
  // event on the main loop, where it is delivered to the page if the window still exists.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void hide_main_window() override;

 private:
  std::weak_ptr<main_window::MainWindow> window_;
};

}  // namespace quorva::shell::gtk::app_handle
