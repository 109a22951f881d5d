#pragma once
// Release-style archives built in memory with libarchive's writer, for installer tests. Names and link
// targets are written exactly as given, hostile ones included.

#include <string>
#include <vector>

namespace quorva::testing {

struct ArchiveEntry {
  enum class Type { file, directory, symlink, hardlink };

  Type type = Type::file;
  std::string path;
  std::string data;  // file contents, or the link target
  int mode = 0644;

  static ArchiveEntry file(std::string path, std::string data, int mode = 0644) {
    return {Type::file, std::move(path), std::move(data), mode};
  }
  static ArchiveEntry dir(std::string path) { return {Type::directory, std::move(path), {}, 0755}; }
  static ArchiveEntry symlink(std::string path, std::string target) {
    return {Type::symlink, std::move(path), std::move(target), 0777};
  }
  static ArchiveEntry hardlink(std::string path, std::string target) {
    return {Type::hardlink, std::move(path), std::move(target), 0644};
  }
};

// A gzip-compressed POSIX tar.
std::string build_tar_gz(const std::vector<ArchiveEntry>& entries);
// A zip; symbolic links are stored as links (as "zip -y" does). Hard links are not supported.
std::string build_zip(const std::vector<ArchiveEntry>& entries);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace quorva::testing
