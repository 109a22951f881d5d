#pragma once
// Replaces a file's whole content so that readers see the old or the new bytes, never a mix: the bytes go
// to a temporary sibling ("<name>.<pid>.<seq>.tmp"), which is synced and then renamed over the target.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/io_error.hpp"

namespace quorva::storage::atomic_write {

// Process-wide sequence of temporary names; never reset.
extern std::atomic<std::uint64_t> SEQ;

std::filesystem::path unique_tmp_path(const std::filesystem::path& target);

// Creates missing parent directories, writes the temporary file, syncs it, renames it over the target and
// syncs the directory. On failure the temporary file is removed and the target is untouched. The temporary is
// created new (never written through a link or into a file that was there): a taken name is passed over
// for the next one.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// A name unique_tmp_path gives: "<non-empty name>.<decimal pid>.<decimal seq>.tmp".
bool is_tmp_name(std::string_view file_name);
// The name of the file such a temporary was to replace ("settings.json" of "settings.json.4242.7.tmp");
// nothing when the name is not of that form.
std::optional<std::string_view> tmp_target_name(std::string_view file_name);

// A process killed between the write and the rename leaves its temporary file behind for good. Removes from
// `dir` (its sub-directories untouched) the regular files with such a name, last changed before `before` (so
// a write in flight is never touched), whose target name `writes` accepts: the caller names the files it
// writes in that folder, since an ordinary file can have the same form. An empty `writes` accepts every
// name. The count removed.
std::size_t remove_stale_tmp(const std::filesystem::path& dir, std::filesystem::file_time_type before,
                             const std::function<bool(std::string_view target_name)>& writes = {});

// Moves a damaged file out of the way of its next write, beside it: "<name>.<tag>-YYYYMMDD-HHMMSS" (UTC;
// "-2", "-3"… when taken), never over an earlier one. The new name; none when the file is gone; or the
// rename's error (the file then stays where it was).
std::expected<std::optional<std::filesystem::path>, IoError> keep_aside(const std::filesystem::path& path,
                                                                       std::string_view tag);

}  // namespace quorva::storage::atomic_write
