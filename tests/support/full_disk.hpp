#pragma once
// A folder where writes run out of room after a few KiB, as on a full disk: a small tmpfs mounted on it. The
// mount is made in a mount namespace the test process takes for itself as it starts, before any thread, so
// every thread of the program under test sees it and nothing outside the process does. A link to /dev/full
// will not do: the program never writes through a link at its part file's path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorva::testing {

class FullDisk {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (created if missing); what the folder held is hidden until the end.
  explicit FullDisk(const std::filesystem::path& folder, std::uint64_t bytes = 16 * 1024);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Fills `bytes` of the disk with a file of its own and answers its path: removing the file frees them.
  // Throws when the disk has no room for it.
  std::filesystem::path take_room(std::uint64_t bytes) const;
  // Remounts the disk read-only, as the kernel does with a file system after an error: every write then fails
  // with EROFS. Throws when the remount fails.
  void make_read_only() const;
  // Why the mount failed, when it did.
  const std::string& why_not() const { return why_not_; }

  // Why no full disk can be made in this process (no mount namespace of its own), or nothing.
  static std::optional<std::string> refused();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quorva::testing
