#pragma once
// A private working directory (mode 0700, unpredictable name) for one install: the downloaded archive and
// what is unpacked from it. Removed with everything in it when the owner goes, whichever way the install
// ended. Made beside the place the install fills, never inside a folder that something else walks.

#include <filesystem>
#include <string_view>

namespace quorva::storage {

class WorkDir {
 public:
  WorkDir() = default;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  // <parent>/<prefix>XXXXXX by mkdtemp; false when it cannot be made.
  bool create(const std::filesystem::path& parent, std::string_view prefix);
  // Creates `file` (which must not exist; links are not followed) for reading and writing, mode 0600.
  bool open_archive(const std::filesystem::path& file);
  void close_archive();
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Removes the directories named <prefix>... in `parent` that a crashed install left (links are left alone).
  static void remove_leftovers(const std::filesystem::path& parent, std::string_view prefix);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quorva::storage
