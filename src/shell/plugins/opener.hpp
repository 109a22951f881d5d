#pragma once
// Opening addresses and showing files for the page. Only web, mail and telephone addresses open (https,
// http, mailto, tel); a file: address and every other scheme is refused, so the page cannot start local
// programs or open local files through a URL handler. reveal_item_in_dir shows one existing file or folder
// in the file manager. Each target goes to the desktop (GIO) as one argument, never through a shell.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorva::shell::plugins::opener {

struct OpenerError {
  enum class Kind { scheme_not_allowed, malformed_url, not_absolute, not_found, launch_failed };
  Kind kind;
  std::string detail;  // the desktop's error for launch_failed

  std::string_view code() const;  // "scheme_not_allowed", ...
  std::string text() const;
};

// How a target reaches the desktop; tests substitute a recording one.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `uri` with the desktop's default handler for its scheme.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows `path` selected in the file manager.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The production launcher: g_app_info_launch_default_for_uri, and the file manager's
// org.freedesktop.FileManager1.ShowItems over the session bus, falling back to opening the containing folder.
std::unique_ptr<Launcher> make_gio_launcher();

inline constexpr std::size_t kMaxUrlBytes = 8192;

// Accepts an absolute URL whose scheme (any letter case) is https, http, mailto or tel, without white space
// or control characters.
std::expected<void, OpenerError> check_url(std::string_view url);

std::expected<void, OpenerError> open_url(Launcher& launcher, std::string_view url);
std::expected<void, OpenerError> reveal_item_in_dir(Launcher& launcher, const std::filesystem::path& path);

}  // namespace quorva::shell::plugins::opener
