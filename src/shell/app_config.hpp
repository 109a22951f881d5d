#pragma once
// The application configuration handed to the desktop shell: identity, the one window "main", the page's
// content-security policy and the embedded front end. Constant data, built once before the shell starts
// (on a thread of its own, see main.cpp) and only read afterwards.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace quorva::shell::app_config {

inline constexpr std::string_view kIdentifier = "com.quorva.desktop";
inline constexpr std::string_view kProductName = "Quorva Desktop";
// The version the shell declares and reports to the page; the program's own build version
// (QUORVA_VERSION, answered by `app_version`) is a different text on purpose.
inline constexpr std::string_view kShellVersion = "0.1.0-alpha.2";
inline constexpr std::string_view kAuthors = "Quorva";
inline constexpr std::string_view kDescription = "Quorva Desktop \u2014 privacy-first companion to Quorva Mobile";
inline constexpr std::string_view kPackageName = "quorva-desktop";

// The two image hosts of the Civitai catalog the page may show pictures from.
inline constexpr std::string_view kCivitaiImageHost = "https://image.civitai.com";
inline constexpr std::string_view kCivitaiImageSubdomains = "https://*.civitai.com";
// The shell's IPC origin in its plain-HTTP form, admitted as a connect source.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The application scheme: the page and every file it loads come from "quorva://localhost/".
inline constexpr std::string_view kScheme = "quorva";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quorva://localhost";

// Vite's development server; only a build with QUORVA_DEV_SERVER=ON knows it.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:5173/";

enum class Theme { light, dark };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // an application page from the embedded assets
  std::string title = std::string(kProductName);
  double width = 1280;
  double height = 800;
  double min_width = 1024;
  double min_height = 720;
  bool decorations = false;  // the page draws its own title bar
  Theme theme = Theme::dark;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool center = false;  // the window system places it
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool drag_drop = true;
};

struct AppConfig {
  std::string identifier = std::string(kIdentifier);
  std::string product_name = std::string(kProductName);
  std::string version = std::string(kShellVersion);
  WindowConfig window;
  std::string content_security_policy;
  // Present only in a development build: the page then comes from this address instead of the assets.
  std::optional<std::string> dev_url;
  bool developer_extras = false;
  const assets::AssetTable* assets = nullptr;
  std::string icon_key = "/brand/quorva-icon.png";
};

// The policy text: five directives in a fixed order, no script-src (scripts fall under default-src).
std::string content_security_policy();

// The policy an HTML page is served with: `policy` plus a script-src directive made of the default-src
// sources followed by `hash_sources` (the scripts' hashes and the page's inline hashes).
std::string page_policy(std::string_view policy, const std::vector<std::string>& hash_sources);

// Builds the whole record around the embedded assets.
AppConfig make(const assets::AssetTable& assets);

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. False when the thread could not
// be created (nothing ran then).
bool run_on_thread(std::size_t stack_bytes, const char* name, std::move_only_function<void()> fn);

// make() on a thread of its own with an 8 MiB stack while the caller waits; a thread that cannot be
// created is a fatal error ("unable to create thread with 8MiB stack").
AppConfig make_on_own_thread(const assets::AssetTable& assets);

// Whether this build was made with the development server option.
constexpr bool dev_build() {
#ifdef QUORVA_DEV_SERVER
  return true;
#else
  return false;
#endif
}

}  // namespace quorva::shell::app_config
