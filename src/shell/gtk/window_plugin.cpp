/*
 * Answers the page's window calls by mapping a fixed set of command names to methods of the main
 * window. `handle` returns false, without answering, for a call that is not its own, and true
 * after it has answered exactly once, so the caller can tell whether the call is still open.
 */
#include "shell/gtk/window_plugin.hpp"

#include <nlohmann/json.hpp>

namespace quorva::shell::gtk::window_plugin {

namespace {

constexpr std::string_view kNull = "null";

std::string_view boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

bool handle(main_window::MainWindow& window, page_bridge::PluginCall& call) {
  if (call.plugin != "window") return false;
  const std::string& c = call.command;
  const bool known = c == "minimize" || c == "toggle_maximize" || c == "close" || c == "start_dragging" ||
                     c == "is_maximized" || c == "is_decorated";
  if (!known) return false;

  const auto& args = call.args;
  if (args.is_object()) {
    // A missing or null label means this window. Anything else must be a string equal to its
    // label, so a label of 5 is refused.
    const auto label = args.find("label");
    if (label != args.end() && !label->is_null() && (!label->is_string() || *label != window.label())) {
      call.respond(CallAnswer{false, page_bridge::json_string("window not found")});
      return true;
    }
  }
  if (!window.window()) {
    call.respond(CallAnswer{false, page_bridge::json_string("window not found")});
    return true;
  }

  // Answers are JSON text: the two queries replace this with true or false, and the actions keep
  // null.
  std::string_view answer = kNull;
  if (c == "minimize") {
    window.minimize();
  } else if (c == "toggle_maximize") {
    window.toggle_maximize();
  } else if (c == "start_dragging") {
    window.start_dragging();
  } else if (c == "is_maximized") {
    answer = boolean(window.is_maximized());
  } else if (c == "is_decorated") {
    answer = boolean(window.is_decorated());
  } else if (c == "close") {
    // Answer first: closing destroys the view whose page waits for the answer.
    call.respond(CallAnswer{true, std::string(kNull)});
    window.close();
    return true;
  }
  call.respond(CallAnswer{true, std::string(answer)});
  return true;
}

}  // namespace quorva::shell::gtk::window_plugin
