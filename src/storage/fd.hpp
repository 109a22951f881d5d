#pragma once
// Writing a whole buffer to a file descriptor. Uses only write(2), so it is safe inside a signal handler.

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace quorva::storage::fd {

// Writes every byte, retrying after EINTR and short writes. Returns 0, or the errno of the failure.
inline int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quorva::storage::fd
