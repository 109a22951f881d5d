#pragma once
// The window operations the page's own title bar uses ("plugin:window|<command>"): minimize,
// toggle_maximize, close, start_dragging, is_maximized, is_decorated. Main thread only.

#include "shell/gtk/main_window.hpp"
#include "shell/page_bridge.hpp"

namespace quorva::shell::gtk::window_plugin {

// Answers the call and returns true for one of the six commands; false for any other. The optional
// argument "label" names the target window; any label but the main window's is refused with
// "window not found".
bool handle(main_window::MainWindow& window, page_bridge::PluginCall& call);

}  // namespace quorva::shell::gtk::window_plugin
