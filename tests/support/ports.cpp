#include "support/ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "llm/server/spawn/proc_table.hpp"

namespace quorva::testing {

namespace {

// The kernel's range for ephemeral ports (local ports of connections, bind(0)).
std::pair<unsigned, unsigned> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  unsigned high = 60999;
  in >> low >> high;
  return {low, high};
}

}  // namespace

std::optional<std::uint16_t> reserve_port() {
  static std::mutex mutex;
  static std::vector<int> held;  // the lock files' descriptors, open until the process ends
  std::lock_guard lock(mutex);

  const auto [low, high] = ephemeral_range();
  // Below the ephemeral range where it leaves room, above it otherwise.
  unsigned first = 20000;
  unsigned last = low - 1;
  if (low <= first + 1000) {
    first = high + 1;
    last = 65535;
  }
  if (first > last) return std::nullopt;

  const auto dir = std::filesystem::temp_directory_path() / "quorva-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> any(first, last);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    const auto path = dir / std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // flock conflicts between open files, in this process as in others.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !llm::server::spawn::proc_table::loopback_port_free(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return std::nullopt;
}

}  // namespace quorva::testing
