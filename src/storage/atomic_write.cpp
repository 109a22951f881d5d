/*
 * Replaces a file as a whole: the bytes go to a new temporary beside the target, are flushed, and
 * a rename then puts them in place. Temporary names have the form target.pid.seq.tmp;
 * unique_tmp_path builds them and tmp_target_name takes them apart, so the two must change
 * together. remove_stale_tmp relies on that parser to find leftovers, while keep_aside moves a
 * file to a stamped name without replacing another.
 */
#include "storage/atomic_write.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/fd.hpp"

namespace quorva::storage::atomic_write {

// Shared by the whole process, so two threads writing the same target get different temporaries;
// the pid in the name separates processes.
std::atomic<std::uint64_t> SEQ{0};

namespace {

// Creates the temporary new, never through something planted at its name (a link, a file of another's):
// a name that is taken gives way to the next one. The descriptor, or the errno.
std::expected<int, int> create_tmp(const std::filesystem::path& target, std::filesystem::path& tmp) {
  constexpr int kTries = 64;
  for (int attempt = 0;; ++attempt) {
    tmp = unique_tmp_path(target);
    const int file = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) return file;
    // Only a taken name is retried, each time with a new number from SEQ; after 64 tries EEXIST
    // itself is returned.
    if (errno != EEXIST || attempt + 1 >= kTries) return std::unexpected(errno);
  }
}

// Closes the descriptor on every path and returns the first errno, or 0. EINTR from close does not
// count, since Linux has released the descriptor by then.
int write_synced(int file, std::string_view bytes) {
  int err = fd::write_all(file, bytes);
  if (err == 0 && ::fsync(file) != 0) err = errno;
  if (::close(file) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// Flushes the directory so the rename itself can survive a power loss; an empty path means a bare
// file name, hence ".".
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already succeeded
  ::close(fd);
}

}  // namespace

std::filesystem::path unique_tmp_path(const std::filesystem::path& target) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t seq = SEQ.fetch_add(1, std::memory_order_seq_cst);
  std::string name = target.filename().native();
  name += '.';
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(seq);
  name += ".tmp";
  const auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(name) : parent / name;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
  }
  std::filesystem::path tmp;
  const auto file = create_tmp(target, tmp);
  if (!file) return std::unexpected(IoError::from_errno(file.error()));
  int err = write_synced(*file, bytes);
  // Must follow a successful fsync; otherwise a crash could leave the target's name on incomplete
  // data.
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  sync_dir(parent);
  return {};
}

namespace {

// Twenty digits is the length of the largest 64-bit value, 18446744073709551615, so no number from
// SEQ is turned away.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Parses from the right because the target may contain dots: "a.json.412.7.tmp" loses ".tmp", "7"
// and "412" and gives "a.json", while ".412.7.tmp" has no target and gives none. The result points
// into the argument's text.
std::optional<std::string_view> tmp_target_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto seq_dot = name.rfind('.');
  if (seq_dot == std::string_view::npos || !all_digits(name.substr(seq_dot + 1))) return std::nullopt;
  name = name.substr(0, seq_dot);
  const auto pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0 || !all_digits(name.substr(pid_dot + 1))) return std::nullopt;
  return name.substr(0, pid_dot);
}

bool is_tmp_name(std::string_view name) { return tmp_target_name(name).has_value(); }

// Returns how many files it removed. An empty `writes` accepts every target name; a file changed
// at or after `before` stays, and an error on one entry skips just that entry.
std::size_t remove_stale_tmp(const std::filesystem::path& dir, std::filesystem::file_time_type before,
                             const std::function<bool(std::string_view)>& writes) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().native();
    const auto target = tmp_target_name(name);
    if (!target || (writes && !writes(*target))) continue;
    std::error_code entry_ec;
    const auto type = entry.symlink_status(entry_ec).type();
    if (entry_ec || type != std::filesystem::file_type::regular) continue;  // a link or a directory is not ours
    const auto changed = std::filesystem::last_write_time(entry.path(), entry_ec);
    if (entry_ec || changed >= before) continue;
    if (std::filesystem::remove(entry.path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

namespace {

std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

// rename() that never replaces an existing file; EEXIST when the name is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a link cannot replace either, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, IoError> keep_aside(const std::filesystem::path& path,
                                                                       std::string_view tag) {
  const std::string base = path.filename().native() + "." + std::string(tag) + "-" + backup_stamp();
  // The stamp counts whole seconds, so a second backup within the same second finds its name taken
  // and gets "-2", then "-3"; after 1000 taken names EEXIST is returned.
  for (unsigned n = 1;; ++n) {
    auto kept = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    const int err = rename_no_replace(path, kept);
    if (err == 0) return std::optional(std::move(kept));
    if (err == ENOENT) return std::nullopt;  // gone meanwhile: nothing left to keep
    if (err != EEXIST || n >= 1000) return std::unexpected(IoError::from_errno(err));
  }
}

}  // namespace quorva::storage::atomic_write
