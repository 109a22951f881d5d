#pragma once
// Unpacking a downloaded release archive (gzip-compressed tar or zip) into a fresh directory, confined to
// it: no absolute names, no "..", nothing written through a symbolic link, and every link (symbolic or hard)
// must lead to a place inside the directory. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::llm::server::installer_archive {

enum class ArchiveKind : std::uint8_t { tar_gz, zip };

// By the file name's ending, ASCII case ignored: ".tar.gz" or ".tgz", ".zip".
std::optional<ArchiveKind> kind_of(std::string_view file_name);

struct ExtractError {
  enum class Kind : std::uint8_t {
    io,      // the file system refused (no space, read-only, permissions)
    broken,  // the archive cannot be read
    unsafe,  // an entry leads outside the destination or is of a kind a release never holds
    too_large,  // more entries or more unpacked bytes than the limits allow
  };
  Kind kind = Kind::broken;
  std::string detail;
};

// Bounds on what one archive may unpack to: entries read (skipped ones included) and file bytes written.
struct Limits {
  std::uint64_t max_entries = UINT64_MAX;
  std::uint64_t max_total_bytes = UINT64_MAX;
};

// Unpacks the archive open on `fd` (read from its start) into the existing directory `dest`. Regular files,
// directories, symbolic links and hard links only. Modification times are restored; ownership, extended
// attributes and set-user/set-group bits are not. A tar entry with an unsafe name fails the whole archive; a
// zip entry with one is skipped. Past a limit the extraction stops with too_large (what was written stays
// for the caller to remove). Leaves `fd` open.
std::expected<void, ExtractError> extract(int fd, ArchiveKind kind, const std::filesystem::path& dest,
                                          Limits limits = {});

// Every symbolic link under `root`, followed link by link, must stay inside `root`. Dangling links are
// fine as long as the path they name does.
std::expected<void, ExtractError> check_links_confined(const std::filesystem::path& root);

// A relative name without ".." components (leading "./" allowed); "." and "./" count as safe.
bool is_safe_entry_name(std::string_view name);

}  // namespace quorva::llm::server::installer_archive
