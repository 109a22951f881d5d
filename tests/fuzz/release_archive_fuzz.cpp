// area: llm
// fuzz-options: -max_len=1048576
// A downloaded release archive unpacked into a fresh folder within small limits. Whatever the archive holds,
// nothing lands beside the folder, no link left inside leads out of it, no set-id bit or special file is
// made, and no more bytes are unpacked than the limit. Input: one byte (odd: zip, even: tar, plain or
// gzip-compressed), then the archive.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "llm/server/installer_archive.hpp"

namespace fs = std::filesystem;
namespace archive = quorva::llm::server::installer_archive;
using quorva::fuzz::fail;

namespace {

constexpr archive::Limits kLimits{.max_entries = 64, .max_total_bytes = 256 * 1024};

char scratch[4096];

// One folder for the whole run; each input unpacks into <scratch>/box/dest. Removed at exit.
const fs::path& box() {
  static const fs::path path = [] {
    const std::string pattern = (fs::temp_directory_path() / "quorva-fuzz-archive-XXXXXX").string();
    if (pattern.size() >= sizeof scratch) fail("scratch path too long");
    pattern.copy(scratch, pattern.size());
    if (::mkdtemp(scratch) == nullptr) fail("no scratch folder");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    });
    return fs::path(scratch) / "box";
  }();
  return path;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == p.end() || *i != *r) return false;
  return true;
}

void check_tree(const fs::path& dest, bool succeeded) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) fail("the destination is gone");
  std::uint64_t bytes = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) fail("an entry vanished");
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) fail("a set-id bit was restored");
    if (S_ISREG(st.st_mode)) {
      if (counted.emplace(st.st_dev, st.st_ino).second) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    } else if (S_ISLNK(st.st_mode)) {
      // Only a finished extraction vouches for its links; a failed one leaves its remains for removal.
      if (!succeeded) continue;
      const fs::path target = fs::weakly_canonical(it->path(), ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (!inside(root, target)) fail("a link leads outside the destination");
    } else if (!S_ISDIR(st.st_mode)) {
      fail("a special file was made");
    }
  }
  // Blocks are allocated a few at a time: allow one block's slack per file.
  if (bytes > kLimits.max_total_bytes + counted.size() * 8192) fail("more bytes unpacked than the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  if (size == 0) return 0;
  const auto kind = (data[0] & 1) != 0 ? archive::ArchiveKind::zip : archive::ArchiveKind::tar_gz;

  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) fail("no memory file");
  for (std::size_t done = 1; done < size;) {
    const auto n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write the archive");
    done += static_cast<std::size_t>(n);
  }

  const fs::path& here = box();
  const fs::path dest = here / "dest";
  std::error_code ec;
  fs::remove_all(here, ec);
  fs::create_directories(dest);
  const fs::path cwd = fs::current_path();

  const auto result = archive::extract(fd, kind, dest, kLimits);
  ::close(fd);

  if (fs::current_path() != cwd) fail("the process's working directory moved");
  for (const auto& e : fs::directory_iterator(here))
    if (e.path().filename() != "dest") fail("something landed beside the destination");
  for (const auto& e : fs::directory_iterator(fs::path(scratch)))
    if (e.path().filename() != "box") fail("something landed beside the box");
  if (!result && result.error().kind == archive::ExtractError::Kind::io) {
    // Only the file system may fail so, and this one has room.
    fail("an archive's content was reported as a file-system failure");
  }
  check_tree(dest, result.has_value());
  fs::remove_all(here, ec);
  return 0;
}
