#include "storage/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorva::storage::own_file {

namespace fs = std::filesystem;

namespace {

Opened found(Found what, int error = 0) { return Opened(what, -1, 0, error); }

Opened noting_link(Opened opened, bool removed) {
  if (removed) opened.mark_removed_link();
  return opened;
}

// The name at `path` goes; whatever it named (another name's file, a link's target) is not touched.
Opened unlink_link(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return found(Found::failed, errno);
  return noting_link(found(Found::link_removed), true);
}

// Why an open without following links failed: a link, a non-file, or the error itself.
Opened refused_open(const fs::path& path, int error) {
  if (error == ENOENT) return found(Found::absent);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return found(errno == ENOENT ? Found::absent : Found::failed, errno);
  if (S_ISLNK(st.st_mode)) return unlink_link(path);
  if (!S_ISREG(st.st_mode)) return found(Found::not_a_file, error);
  return found(Found::failed, error);
}

// The descriptor opened at `path` as the program's own file, or what it turned out to be.
Opened judge(const fs::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return found(Found::failed, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return found(Found::not_a_file);
  }
  if (st.st_nlink != 1) {
    ::close(fd);
    // Removed meanwhile: nothing of ours is left there.
    if (st.st_nlink == 0) return found(Found::absent);
    // A second name of a file that lives elsewhere too: writing would change that file.
    return unlink_link(path);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return found(Found::failed, e);
  }
  return Opened(Found::own, fd, static_cast<std::uint64_t>(st.st_size), 0);
}

// The own file at `path`, or a new one where there was none: `keep` decides what becomes of an own file.
template <class Keep>
Opened own_or_new(const fs::path& path, int access, mode_t mode, Keep keep) {
  bool removed = false;
  // A name taken between the look and the creation is looked at again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Opened existing = open_existing(path, access);
    removed = removed || existing.removed_link();
    if (existing.own()) return noting_link(keep(std::move(existing)), removed);
    if (existing.found() != Found::absent && existing.found() != Found::link_removed) {
      return noting_link(std::move(existing), removed);
    }
    const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          mode);
    if (fd >= 0) return noting_link(judge(path, fd), removed);
    if (errno != EEXIST) return noting_link(found(Found::failed, errno), removed);
  }
  return noting_link(found(Found::failed, EEXIST), removed);
}

}  // namespace

Opened::~Opened() {
  if (fd_ >= 0) ::close(fd_);
}

Opened::Opened(Opened&& other) noexcept
    : found_(other.found_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      error_(other.error_),
      removed_link_(other.removed_link_) {}

Opened& Opened::operator=(Opened&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    found_ = other.found_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    error_ = other.error_;
    removed_link_ = other.removed_link_;
  }
  return *this;
}

std::string Opened::why() const {
  return error_ != 0 ? std::string(std::strerror(error_)) : std::string("not a regular file");
}

int Opened::release() { return std::exchange(fd_, -1); }

Opened open_existing(const fs::path& path, int access) {
  const int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused_open(path, errno);
  return judge(path, fd);
}

Opened create(const fs::path& path, mode_t mode) {
  return own_or_new(path, O_WRONLY, mode, [](Opened own) {
    if (::ftruncate(own.fd(), 0) != 0) return found(Found::failed, errno);
    return Opened(Found::own, own.release(), 0, 0);
  });
}

Opened open_append(const fs::path& path, mode_t mode) {
  return own_or_new(path, O_WRONLY | O_APPEND, mode, [](Opened own) { return own; });
}

bool remove_own(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace quorva::storage::own_file
