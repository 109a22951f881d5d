#pragma once
// The tray icon through libayatana-appindicator3, loaded at run time so the program still starts where the
// library is not installed. The library speaks StatusNotifierItem, so a tray also needs a
// StatusNotifierWatcher on the session bus. It reports no left click: a left click opens the menu, whose
// first item shows the window. Main thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/setup.hpp"

namespace quorva::shell::gtk::tray {

inline constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether some process owns the watcher's name on the session bus (false without a session bus).
bool watcher_present();

class Tray {
 public:
  virtual ~Tray() = default;
};

using ItemHandler = std::function<void(std::string_view item_id)>;

// Builds the icon and its menu; menu items call `on_item` with their id. Nothing (and the reason, for the
// warning) when there is no tray library or no watcher; an error when the library is there and the icon
// cannot be built. `icon_png` is written to a private file under the user's run-time directory, since the
// library only takes icons by name and folder.
struct Unavailable {
  std::string reason;
};
std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec, std::span<const std::uint8_t> icon_png,
                                                         ItemHandler on_item, Unavailable* unavailable);

}  // namespace quorva::shell::gtk::tray
