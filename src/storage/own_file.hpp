#pragma once
// One open rule for a file the program writes at a name that others may plant something at (a model folder,
// the logs folder): only the program's own file is written, a regular file with one name. A link there
// (symbolic, or a second name of another file) is removed, never followed or written through; anything
// else (a FIFO, a socket, a folder) is left as it is. Each caller says a removed link in its own words.
// Nothing here blocks on a FIFO, and nothing logs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorva::storage::own_file {

enum class Found : std::uint8_t {
  absent,         // nothing at the path
  own,            // the program's own file: `fd` is open on it
  link_removed,   // a link stood there: removed, what it named untouched
  not_a_file,     // a FIFO, socket, folder or device: left as it is
  failed,         // the path could not be opened or looked at: `error`
};

// An open file (or why there is none). Closes its descriptor.
class Opened {
 public:
  Opened() = default;
  Opened(Found found, int fd, std::uint64_t size, int error) : found_(found), fd_(fd), size_(size), error_(error) {}
  ~Opened();
  Opened(Opened&& other) noexcept;
  Opened& operator=(Opened&& other) noexcept;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  Found found() const { return found_; }
  bool own() const { return found_ == Found::own; }
  int fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  int release();
  std::uint64_t size() const { return size_; }
  // The errno of a failed open (also of a refused non-file, when the open said why).
  int error() const { return error_; }
  // Why there is no descriptor, in a few words: the system's text for `error`, else "not a regular file".
  std::string why() const;
  // A link stood at the path on the way to this result and was removed.
  bool removed_link() const { return removed_link_; }
  void mark_removed_link() { removed_link_ = true; }

 private:
  Found found_ = Found::absent;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
  bool removed_link_ = false;
};

// Opens the file at `path` as it stands (never creating one); `access` is O_RDONLY or O_WRONLY, with
// O_APPEND if wanted. Blocking mode is restored once it is known to be a regular file.
Opened open_existing(const std::filesystem::path& path, int access);

// The file at `path` for writing from byte 0: the program's own cut to 0, or a new one with `mode` where
// there was none or a link (removed first). A non-file there is `not_a_file`, untouched.
Opened create(const std::filesystem::path& path, mode_t mode);

// The file at `path` for appending: the program's own as it is, or a new one with `mode` (before the umask)
// where there was none or a link (removed first). A non-file there is `not_a_file`, untouched.
Opened open_append(const std::filesystem::path& path, mode_t mode);

// Removes the file, or a link at its path (never what the link names); a FIFO, socket or folder stays.
// True when nothing of the program's is left there.
bool remove_own(const std::filesystem::path& path);

}  // namespace quorva::storage::own_file
