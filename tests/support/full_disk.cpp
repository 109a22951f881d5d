/*
 * Gives a test a small tmpfs that can be filled or turned read-only. The process moves into a
 * private mount namespace once, during static initialization, and the outcome is kept; each
 * FullDisk consults it before mounting. Failing to set up is reported as text, while failing to
 * fill or remount throws.
 */
#include "support/full_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorva::testing {

namespace {

// Taken while the process is still one thread: threads started later share the namespace, and so do the
// programs the test starts. Mounts made in it never reach the machine's own.
const std::optional<std::string>& own_namespace() {
  static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A new namespace starts with copies of the old mounts, which may still be shared with it;
    // without this step a later mount could spread back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making the mounts private: ") + std::strerror(errno);
    return std::nullopt;
  }();
  return refusal;
}

// Before main, so before any test starts a thread.
[[maybe_unused]] const bool kTaken = (own_namespace(), true);

}  // namespace

std::optional<std::string> FullDisk::refused() { return own_namespace(); }

FullDisk::FullDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
  if (const auto& refusal = own_namespace()) {
    why_not_ = *refusal;
    return;
  }
  std::error_code ec;
  // The error code is not examined: if the folder is missing, the mount below fails and sets
  // why_not_.
  std::filesystem::create_directories(folder_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

std::filesystem::path FullDisk::take_room(std::uint64_t bytes) const {
  const auto path = folder_ / "room-taken";
  // O_EXCL makes a second call throw while the first file still exists, since the name is fixed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  const std::string block(64 * 1024, 'f');
  int error = 0;
  for (std::uint64_t left = bytes; left > 0 && error == 0;) {
    const auto n = ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
    // A short write near the limit just lowers `left`, and the next one reports ENOSPC. errno is
    // saved here because close may change it.
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (error != 0) throw std::runtime_error("cannot fill " + path.string() + ": " + std::strerror(error));
  return path;
}

void FullDisk::make_read_only() const {
  // A remount replaces the mount flags, so nosuid and nodev are given again. It fails with EBUSY
  // while a file there is open for writing.
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
    throw std::runtime_error("cannot remount " + folder_.string() + " read-only: " + std::strerror(errno));
}

FullDisk::~FullDisk() {
  // Detaching works even while files on the disk are still open. Without a mount of its own, it
  // must not unmount whatever else is there.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace quorva::testing
