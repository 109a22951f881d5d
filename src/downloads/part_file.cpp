#include "downloads/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "diagnostics/log.hpp"

namespace quorva::downloads::part_file {

namespace fs = std::filesystem;
namespace log = diagnostics::log;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::part_file";

Opened found(Found what, int error = 0) { return Opened(what, -1, 0, error); }

// The name at `path` goes; whatever it named (another name's file, a link's target) is not touched.
Opened unlink_link(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return found(Found::failed, errno);
  log::warn(kTarget, "a link stood at a part file's path; removed, the download starts afresh", {{"path", path}});
  return found(Found::link_removed);
}

// Why an open without following links failed: a link, a non-file, or the error itself.
Opened refused_open(const fs::path& path, int error) {
  if (error == ENOENT) return found(Found::absent);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return found(errno == ENOENT ? Found::absent : Found::failed, errno);
  if (S_ISLNK(st.st_mode)) return unlink_link(path);
  if (!S_ISREG(st.st_mode)) return found(Found::not_a_file);
  return found(Found::failed, error);
}

// The descriptor opened at `path` as the program's own part file, or what it turned out to be.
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
  // Opened without blocking so a FIFO could not hold the open; a regular file is written as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return found(Found::failed, e);
  }
  return Opened(Found::own, fd, static_cast<std::uint64_t>(st.st_size), 0);
}

}  // namespace

Opened::~Opened() {
  if (fd_ >= 0) ::close(fd_);
}

Opened::Opened(Opened&& other) noexcept
    : found_(other.found_), fd_(std::exchange(other.fd_, -1)), size_(other.size_), error_(other.error_) {}

Opened& Opened::operator=(Opened&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    found_ = other.found_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    error_ = other.error_;
  }
  return *this;
}

int Opened::release() { return std::exchange(fd_, -1); }

Opened open_existing(const fs::path& path, int access) {
  const int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused_open(path, errno);
  return judge(path, fd);
}

Opened create(const fs::path& path) {
  // A name taken between the look and the creation is looked at again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Opened existing = open_existing(path, O_WRONLY);
    if (existing.own()) {
      if (::ftruncate(existing.fd(), 0) != 0) return found(Found::failed, errno);
      return Opened(Found::own, existing.release(), 0, 0);
    }
    if (existing.found() != Found::absent && existing.found() != Found::link_removed) return existing;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) return judge(path, fd);
    if (errno != EEXIST) return found(Found::failed, errno);
  }
  return found(Found::failed, EEXIST);
}

Opened inspect(const fs::path& path) {
  Opened opened = open_existing(path, O_RDONLY);
  return Opened(opened.found(), -1, opened.size(), opened.error());
}

bool remove_own(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string not_a_file_sentence(const fs::path& path) {
  return "Something other than a file stands at " + path.string() +
         ", where the download writes its part file. Move it away, then try again.";
}

types::DownloadError not_a_file_error(const fs::path& path) {
  auto error = types::DownloadError::Io(not_a_file_sentence(path));
  error.classify(types::FailureClass::Other);
  return error;
}

}  // namespace quorva::downloads::part_file
