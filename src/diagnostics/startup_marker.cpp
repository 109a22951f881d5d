#include "diagnostics/startup_marker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "diagnostics/build_info.hpp"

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
