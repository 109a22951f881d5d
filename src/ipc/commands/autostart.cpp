/*
 * Brings the login entry in line with the enabled flag: sync either writes the entry file,
 * building its text from the program path through entry_text and exec_value, or removes it. The
 * one-argument sync finds the running program's path and hands over to the other.
 */
#include "ipc/commands/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "config/paths.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::ipc::commands::autostart {

std::filesystem::path entry_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/')
    return std::filesystem::path(x) / "autostart";
  return config::home_dir() / ".config" / "autostart";
}

std::string exec_value(const std::filesystem::path& program) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; '%' is a field code unless doubled.
  std::string quoted = "\"";
  // The path /a$b%c becomes "/a\$b%%c" in this pass, quotes included.
  for (char c : program.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key's value is a string, whose own escapes come on top.
  std::string out;
  // This pass doubles the backslashes the first one added, so the same path ends as "/a\\$b%%c";
  // swapping the passes would give a different text.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string entry_text(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorva\n"
         "Exec=" + exec_value(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, storage::IoError> sync(bool enabled, const std::filesystem::path& program) {
  const auto dir = entry_dir();
  const auto entry = dir / kEntryName;
  std::error_code ec;
  if (!enabled) {
    // remove returns false without an error when the entry was not there, so false alone does not
    // mean failure.
    if (!std::filesystem::remove(entry, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(storage::IoError{ec, {}});
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(storage::IoError{ec, {}});
  return storage::atomic_write::write_atomic(entry, entry_text(program));
}

std::expected<void, storage::IoError> sync(bool enabled) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Removal does not use the program path, so a failed lookup matters only when enabling.
  if (ec && enabled) return std::unexpected(storage::IoError{ec, {}});
  return sync(enabled, program);
}

}  // namespace quorva::ipc::commands::autostart
