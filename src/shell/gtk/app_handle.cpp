/*
 * Forwards each request to the main loop as a closure holding a weak window reference, so a queued
 * call never keeps the window alive.
 */
#include "shell/gtk/app_handle.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/text.hpp"
#include "shell/gtk/main_loop.hpp"

namespace quorva::shell::gtk::app_handle {

std::expected<void, std::string> ShellAppHandle::emit(std::string_view event, std::string payload_json) {
  // NUL is valid UTF-8, so it needs its own test.
  if (event.empty() || !diagnostics::text::is_valid_utf8(event) || event.find('\0') != std::string_view::npos)
    return std::unexpected("invalid event name");
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON");
  // The name is copied because the caller's view may be gone when the closure runs.
  main_loop::post([window = window_, name = std::string(event), payload = std::move(payload_json)] {
    if (auto w = window.lock()) w->emit(name, payload);
  });
  return {};
}

void ShellAppHandle::show_main_window() {
  main_loop::post([window = window_] {
    if (auto w = window.lock()) w->show_and_focus();
  });
}

void ShellAppHandle::hide_main_window() {
  main_loop::post([window = window_] {
    if (auto w = window.lock()) w->hide();
  });
}

}  // namespace quorva::shell::gtk::app_handle
