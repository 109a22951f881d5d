/*
 * Checks the addresses and paths a page wants opened and passes the accepted ones to a Launcher,
 * which reaches the desktop through GIO. The launcher does no checking of its own, so page input
 * has to come through open_url or reveal_item_in_dir. A failed check ends the call before the
 * desktop is contacted, and the desktop's own message survives only in launch_failed.
 */
#include "shell/plugins/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace quorva::shell::plugins::opener {
namespace {

constexpr std::array<std::string_view, 4> kSchemes = {"https", "http", "mailto", "tel"};

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owns the error a GLib call stores through &error. GLib expects the pointer to be null
// beforehand, so each call gets its own owner.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// Drops one reference at the end of the scope. Do not copy it: both copies would release the same
// reference.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

class GioLauncher final : public Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GErrorOwner err;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err.error)) return std::unexpected(err.text());
    return {};
  }

  // Asks the file manager first and opens the parent folder if that fails, so "/a/x.txt" falls
  // back to "/a". GLib allocates the URI texts, so they are copied and then released with g_free.
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    GObjectRef<GFile> file{g_file_new_for_path(path.c_str())};
    gchar* uri = g_file_get_uri(file.ptr);
    std::string file_uri = uri != nullptr ? uri : "";
    g_free(uri);
    if (show_items(file_uri)) return {};
    // No file manager offers the interface: open the folder that holds the item instead.
    GObjectRef<GFile> parent{g_file_get_parent(file.ptr)};
    // The root directory has no parent.
    if (parent.ptr == nullptr) return std::unexpected(std::string("no containing folder"));
    gchar* parent_uri = g_file_get_uri(parent.ptr);
    std::string folder = parent_uri != nullptr ? parent_uri : "";
    g_free(parent_uri);
    // Calls open_uri directly because check_url would refuse a file: address.
    return open_uri(folder);
  }

 private:
  // Every failure returns false, which sends reveal to its fallback. Both calls are synchronous:
  // the caller's thread waits, up to 5000 ms for the file manager's reply.
  static bool show_items(const std::string& uri) {
    GErrorOwner err;
    GObjectRef<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error)};
    if (bus.ptr == nullptr) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    GErrorOwner call_err;
    // "^as" reads the array up to its null entry, and the final "s" is the startup id. The call
    // takes over the new variant, so only the reply needs releasing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.ptr, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &call_err.error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

std::string_view OpenerError::code() const {
  switch (kind) {
    case Kind::scheme_not_allowed: return "scheme_not_allowed";
    case Kind::malformed_url: return "malformed_url";
    case Kind::not_absolute: return "not_absolute";
    case Kind::not_found: return "not_found";
    case Kind::launch_failed: return "launch_failed";
  }
  return "launch_failed";
}

std::string OpenerError::text() const {
  switch (kind) {
    case Kind::scheme_not_allowed: return "only https, http, mailto and tel addresses can be opened";
    case Kind::malformed_url: return "not a valid address";
    case Kind::not_absolute: return "the path must be absolute";
    case Kind::not_found: return "the path does not exist";
    case Kind::launch_failed: return "the desktop could not open it: " + detail;
  }
  return {};
}

std::unique_ptr<Launcher> make_gio_launcher() {
  return std::make_unique<GioLauncher>();
}

std::expected<void, OpenerError> check_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlBytes) return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  for (unsigned char c : url) {
    // Covers the space, control characters and NUL, which would cut the text short at c_str() in
    // the launcher. Bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7f) return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  const std::string_view scheme = url.substr(0, colon);
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  }
  const std::string name = lower(scheme);
  if (std::find(kSchemes.begin(), kSchemes.end(), name) == kSchemes.end())
    return std::unexpected(OpenerError{OpenerError::Kind::scheme_not_allowed, {}});
  const std::string_view rest = url.substr(colon + 1);
  if (rest.empty()) return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  if ((name == "http" || name == "https") && (!rest.starts_with("//") || rest.size() == 2))
    return std::unexpected(OpenerError{OpenerError::Kind::malformed_url, {}});
  return {};
}

std::expected<void, OpenerError> open_url(Launcher& launcher, std::string_view url) {
  if (auto ok = check_url(url); !ok) return ok;
  auto launched = launcher.open_uri(std::string(url));
  if (!launched) return std::unexpected(OpenerError{OpenerError::Kind::launch_failed, launched.error()});
  return {};
}

std::expected<void, OpenerError> reveal_item_in_dir(Launcher& launcher, const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(OpenerError{OpenerError::Kind::not_absolute, {}});
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined is reported as not_found,
  // like a missing one.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(OpenerError{OpenerError::Kind::not_found, {}});
  auto shown = launcher.reveal(path.lexically_normal());
  if (!shown) return std::unexpected(OpenerError{OpenerError::Kind::launch_failed, shown.error()});
  return {};
}

}  // namespace quorva::shell::plugins::opener
