#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace quorva::storage {

namespace fs = std::filesystem;

WorkDir::~WorkDir() {
  close_archive();
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

bool WorkDir::create(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  path_ = tmpl;
  return true;
}

bool WorkDir::open_archive(const fs::path& file) {
  close_archive();
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

void WorkDir::close_archive() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WorkDir::remove_leftovers(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(prefix) && it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
    }
  }
}

}  // namespace quorva::storage
