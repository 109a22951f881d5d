#include "diagnostics/startup_marker.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "diagnostics/build_info.hpp"
#include "storage/fd.hpp"
#include "storage/own_file.hpp"

namespace quorva::diagnostics {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

void write_startup_marker(const std::filesystem::path& dir, std::string_view message) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / "startup.log";
    // A link planted at the marker file's name is removed, never written through; logging may not be up
    // yet, so it is said on standard error.
    storage::own_file::Opened opened = storage::own_file::open_append(path, 0666);
    if (opened.removed_link()) {
      const std::string said = "[startup_marker] a link stood at " + path.string() + "; removed\n";
      (void)storage::fd::write_all(STDERR_FILENO, said);
    }
    const int fd = opened.release();
    if (fd < 0) return;
    const std::string line = fmt::format("[unix={} v{}] {}\n", unix_seconds_now(), kVersion, message);
    // One write, so concurrent markers never interleave within a line.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  } catch (...) {
    // A marker that cannot be written is simply missing.
  }
}

}  // namespace quorva::diagnostics
