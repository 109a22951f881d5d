#include "llm/server/installer_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace quorva::llm::server::installer_archive {

namespace fs = std::filesystem;

namespace {

using Kind = ExtractError::Kind;

constexpr std::size_t kReadBlock = 32 * 1024;
constexpr int kMaxLinkHops = 40;

std::unexpected<ExtractError> fail(Kind kind, std::string detail) {
  return std::unexpected(ExtractError{kind, std::move(detail)});
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The components of `parts` with ".." applied; nothing when they climb above the start.
std::optional<std::vector<std::string>> collapse(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else {
      out.push_back(p);
    }
  }
  return out;
}

bool is_io_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

std::unexpected<ExtractError> write_failure(archive* out, std::string_view name) {
  const int err = archive_errno(out);
  return fail(is_io_errno(err) ? Kind::io : Kind::unsafe, std::string(name) + ": " + error_text(out));
}

// Why the entry may not be unpacked, or nothing when it may.
std::optional<std::string> entry_refusal(archive_entry* entry, const std::vector<std::string>& name_parts) {
  if (const char* hard = archive_entry_hardlink(entry)) {
    const std::string_view target(hard);
    if (target.empty() || target.front() == '/' || !is_safe_entry_name(target) || split(target).empty())
      return "hard link leads outside the destination";
    // A hard link to a symbolic link is a second link with the same text in another folder, where a
    // relative target leads elsewhere (a link "a/b/l" to "../.." linked again as "h" points above the
    // destination, and the entry's mode would then be applied there). The working directory is the
    // destination.
    struct stat st {};
    if (::lstat(std::string(target).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "hard link to a symbolic link";
    return std::nullopt;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK: {
      const char* raw = archive_entry_symlink(entry);
      const std::string_view target = raw != nullptr ? std::string_view(raw) : std::string_view();
      if (target.empty() || target.front() == '/') return "symbolic link leads outside the destination";
      std::vector<std::string> joined(name_parts.begin(), name_parts.end() - 1);
      for (auto& p : split(target)) joined.push_back(std::move(p));
      if (!collapse(joined)) return "symbolic link leads outside the destination";
      return std::nullopt;
    }
    default:
      return "entry is not a file, directory or link";
  }
}

// Runs with the working directory at the destination: libarchive resolves entry names against it.
std::expected<void, ExtractError> unpack_here(int fd, ArchiveKind kind, const Limits& limits) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Kind::io, "cannot rewind the archive");

  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(Kind::io, "out of memory");
  if (kind == ArchiveKind::tar_gz) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  } else {
    archive_read_support_format_zip(in.get());
  }
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_fd(in.get(), fd, kReadBlock) != ARCHIVE_OK) return fail(Kind::broken, error_text(in.get()));

  std::uint64_t entries = 0;
  std::uint64_t written = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(Kind::broken, error_text(in.get()));
    if (++entries > limits.max_entries) return fail(Kind::too_large, "more entries than allowed");

    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return fail(Kind::broken, "entry without a name");
    const std::string name(raw_name);
    if (!is_safe_entry_name(name)) {
      if (kind == ArchiveKind::zip) continue;  // a zip entry with an unsafe name is left out
      return fail(Kind::unsafe, name + ": name leads outside the destination");
    }
    const auto parts = split(name);
    if (parts.empty()) continue;  // the archive's own "./"
    if (auto refusal = entry_refusal(entry, parts)) return fail(Kind::unsafe, name + ": " + *refusal);

    const auto announced = archive_entry_size(entry);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > limits.max_total_bytes - written)
      return fail(Kind::too_large, name + ": more unpacked bytes than allowed");
    // Modes come from the archive, but the owner keeps reading and writing what it unpacks (and searching its
    // folders): a folder of mode 0 would refuse the entries after it, and that is no disk's failure.
    if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
    else if (archive_entry_filetype(entry) == AE_IFREG) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0600);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return write_failure(out.get(), name);
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rd = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rd == ARCHIVE_EOF) break;
        if (rd < ARCHIVE_WARN) return fail(Kind::broken, name + ": " + error_text(in.get()));
        // The entry's header may understate its size; the bytes themselves count.
        if (size > limits.max_total_bytes - written)
          return fail(Kind::too_large, name + ": more unpacked bytes than allowed");
        written += size;
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return write_failure(out.get(), name);
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return write_failure(out.get(), name);
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return write_failure(out.get(), "close");
  return {};
}

// Follows `rel` from `root` component by component, reading every link on the way; false when the walk
// climbs above `root`, meets an absolute link or loops.
bool stays_inside(const fs::path& root, const fs::path& rel) {
  std::vector<std::string> stack;
  std::deque<std::string> todo;
  for (auto& p : split(rel.generic_string())) todo.push_back(std::move(p));
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(part));
    fs::path here = root;
    for (const auto& s : stack) here /= s;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    std::error_code ec;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || target.empty() || target.is_absolute()) return false;
    stack.pop_back();
    auto parts = split(target.generic_string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

}  // namespace

std::optional<ArchiveKind> kind_of(std::string_view file_name) {
  std::string lower(file_name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view s(lower);
  if (s.ends_with(".tar.gz") || s.ends_with(".tgz")) return ArchiveKind::tar_gz;
  if (s.ends_with(".zip")) return ArchiveKind::zip;
  return std::nullopt;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

std::expected<void, ExtractError> extract(int fd, ArchiveKind kind, const fs::path& dest, Limits limits) {
  const int dir = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Kind::io, "cannot open the destination: " + std::error_code(errno, std::generic_category()).message());

  // libarchive writes relative to the working directory. A thread of its own with an unshared file-system
  // context changes it without touching the rest of the process.
  std::expected<void, ExtractError> result = fail(Kind::io, "extraction did not run");
  try {
    std::thread worker([&] {
      if (::unshare(CLONE_FS) != 0 || ::fchdir(dir) != 0) {
        result = fail(Kind::io, "cannot enter the destination: " +
                                    std::error_code(errno, std::generic_category()).message());
        return;
      }
      result = unpack_here(fd, kind, limits);
    });
    worker.join();
  } catch (const std::system_error& e) {
    result = fail(Kind::io, e.what());
  }
  ::close(dir);
  if (!result) return result;
  return check_links_confined(dest);
}

std::expected<void, ExtractError> check_links_confined(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(Kind::io, "cannot list " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Kind::io, "cannot list " + root.string() + ": " + ec.message());
    if (!it->is_symlink(ec)) continue;
    const fs::path rel = it->path().lexically_relative(root);
    if (!stays_inside(root, rel))
      return fail(Kind::unsafe, rel.generic_string() + ": symbolic link leads outside the destination");
  }
  if (ec) return fail(Kind::io, "cannot list " + root.string() + ": " + ec.message());
  return {};
}

}  // namespace quorva::llm::server::installer_archive
