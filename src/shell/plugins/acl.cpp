/*
 * Decides whether a page may run a shell operation by looking its name up in a list that is sorted
 * at compile time. A text key is split by parse_key and passed to the overload for split names, so
 * both forms of `allowed` apply the same rules. The list is constant and no other state is kept,
 * so the answer depends on the arguments alone.
 */
#include "shell/plugins/acl.hpp"

#include <algorithm>
#include <array>

namespace quorva::shell::plugins::acl {
namespace {

constexpr std::string_view kPrefix = "plugin:";
constexpr std::string_view kGrantedWindow = "main";

// The default sets of the core plug-ins with the extra window grants, and the default sets of the store,
// opener and updater plug-ins, and the process plug-in's restart (not exit). The shell plug-in is
// registered but none of its commands is granted: the page cannot run programs. Kept sorted.
constexpr auto kAllowed = [] {
  // The size must match the entries: one too many does not compile, and one too few leaves an
  // empty string in the list, which matches nothing because a looked-up name contains a bar.
  std::array<std::string_view, 122> list{
      "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
      "app|shell_version", "app|supports_multiple_windows", "app|version",
      "event|emit", "event|emit_to", "event|listen", "event|unlisten",
      "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
      "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
      "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
      "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp",
      "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled",
      "menu|set_icon", "menu|set_text", "menu|text",
      "opener|open_url", "opener|reveal_item_in_dir",
      "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
      "path|resolve", "path|resolve_directory",
      "process|restart",
      "resources|close",
      "store|clear", "store|delete", "store|entries", "store|get", "store|get_store", "store|has", "store|keys",
      "store|length", "store|load", "store|reload", "store|reset", "store|save", "store|set", "store|values",
      "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
      "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
      "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
      "updater|check", "updater|download", "updater|download_and_install", "updater|install",
      "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
      "webview|webview_size",
      "window|activity_name", "window|available_monitors", "window|close", "window|current_monitor",
      "window|cursor_position", "window|get_all_windows", "window|hide", "window|inner_position",
      "window|inner_size", "window|internal_toggle_maximize", "window|is_always_on_top", "window|is_closable",
      "window|is_decorated", "window|is_enabled", "window|is_focused", "window|is_fullscreen",
      "window|is_maximizable", "window|is_maximized", "window|is_minimizable", "window|is_minimized",
      "window|is_resizable", "window|is_visible", "window|maximize", "window|minimize",
      "window|monitor_from_point", "window|outer_position", "window|outer_size", "window|primary_monitor",
      "window|scale_factor", "window|scene_identifier", "window|set_title", "window|show",
      "window|start_dragging", "window|theme", "window|title", "window|toggle_maximize", "window|unmaximize",
  };
  // binary_search needs byte order. Sorting here lets new entries be added beside their plug-in,
  // in whatever order.
  std::sort(list.begin(), list.end());
  return list;
}();

}  // namespace

// For "plugin:window|close" the rest is "window|close" with the bar at 6, giving "window" and
// "close". "plugin:|close" fails with the bar at 0, and "plugin:window|" fails because 6 + 1 is
// the size of the rest. The parts are views into `key`, so its text must outlive them.
std::optional<OperationKey> parse_key(std::string_view key) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return OperationKey{key.substr(0, bar), key.substr(bar + 1)};
}

std::span<const std::string_view> allowed_operations() {
  return kAllowed;
}

// A key that does not split is refused here, before the list is consulted.
bool allowed(std::string_view key, std::string_view window_label, bool local_content) {
  const auto split = parse_key(key);
  return split && allowed(*split, window_label, local_content);
}

bool allowed(const OperationKey& key, std::string_view window_label, bool local_content) {
  if (!local_content || window_label != kGrantedWindow) return false;
  // Repeated from parse_key because a caller may fill in an OperationKey by itself.
  if (key.plugin.empty() || key.command.empty()) return false;
  // Joined back into the list's form and compared byte for byte, so "Window|close" is refused.
  // Entries contain a single bar, so a part with a bar of its own cannot match.
  const std::string operation = std::string(key.plugin) + "|" + std::string(key.command);
  return std::binary_search(kAllowed.begin(), kAllowed.end(), std::string_view(operation));
}

// Plain text, unlike page_bridge::not_allowed, which returns the same sentence as a quoted JSON
// string. It needs encoding before it can serve as CallAnswer::json.
std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace quorva::shell::plugins::acl
