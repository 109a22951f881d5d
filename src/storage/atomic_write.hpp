#pragma once
// Replaces a file's whole content so that readers see the old or the new bytes, never a mix: the bytes go
// to a temporary sibling ("<name>.<pid>.<seq>.tmp"), which is synced and then renamed over the target.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/io_error.hpp"

namespace quorva::storage::atomic_write {

// Process-wide sequence of temporary names; never reset.
extern std::atomic<std::uint64_t> SEQ;

std::filesystem::path unique_tmp_path(const std::filesystem::path& target);

// Creates missing parent directories, writes the temporary file, syncs it, renames it over the target and
// syncs the directory. On failure the temporary file is removed and the target is untouched.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorva::storage::atomic_write
