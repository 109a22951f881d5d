#include "support/ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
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

// A descriptor of the folder when it is a real folder (not a link) of this user, with mode 0700; -1
// otherwise. The descriptor, not the name, is what the lock files are opened under, so the folder checked is
// the folder used.
int open_private_folder(const std::filesystem::path& path, uid_t uid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes the folder (mode 0700) when it is missing, then opens it as above.
int make_private_folder(const std::filesystem::path& path, uid_t uid) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return open_private_folder(path, uid);
}

std::vector<std::filesystem::path> candidates(const PortLockPlaces& places) {
  std::vector<std::filesystem::path> out;
  if (places.runtime_dir && places.runtime_dir->is_absolute()) {
    // The runtime folder itself must be private too, or what it holds is not.
    const int fd = open_private_folder(*places.runtime_dir, places.uid);
    if (fd >= 0) {
      ::close(fd);
      out.push_back(*places.runtime_dir / "quorva-test-ports");
    }
  }
  const std::string own = "quorva-test-ports-" + std::to_string(places.uid);
  out.push_back(places.temp_dir / own);
  for (int i = 1; i <= 7; ++i) out.push_back(places.temp_dir / (own + "." + std::to_string(i)));
  return out;
}

// Opens the first usable candidate; -1 when none is.
int open_lock_folder(const PortLockPlaces& places, std::filesystem::path* chosen) {
  for (const auto& path : candidates(places)) {
    const int fd = make_private_folder(path, places.uid);
    if (fd < 0) continue;
    if (chosen != nullptr) *chosen = path;
    return fd;
  }
  return -1;
}

std::filesystem::path temp_dir_now() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::optional<std::filesystem::path> runtime_dir_now() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

// Taken before main, ahead of any test's own environment.
const PortLockPlaces g_places_at_start{runtime_dir_now(), temp_dir_now(), ::geteuid()};

}  // namespace

PortLockPlaces port_lock_places() { return g_places_at_start; }

std::optional<std::filesystem::path> port_lock_folder(const PortLockPlaces& places) {
  std::filesystem::path chosen;
  const int fd = open_lock_folder(places, &chosen);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return chosen;
}

std::optional<std::uint16_t> reserve_port() { return reserve_port(port_lock_places()); }

std::optional<std::uint16_t> reserve_port(const PortLockPlaces& places) {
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

  const int dir = open_lock_folder(places, nullptr);
  if (dir < 0) return std::nullopt;
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> any(first, last);
  std::optional<std::uint16_t> reserved;
  for (int attempt = 0; attempt < 500 && !reserved; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    const auto name = std::to_string(port);
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // flock conflicts between open files, in this process as in others.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !llm::server::spawn::proc_table::loopback_port_free(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    reserved = port;
  }
  ::close(dir);
  return reserved;
}

}  // namespace quorva::testing
