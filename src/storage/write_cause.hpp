#pragma once
// Why a write failed, where the user can mend it: the disk is full (ENOSPC, EDQUOT), the folder refuses this
// user (EACCES, EPERM), or its file system is mounted read-only (EROFS). Any other failure has none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/io_error.hpp"

namespace quorva::storage {

enum class WriteCause : std::uint8_t { disk_full, permission_denied, read_only };

std::optional<WriteCause> write_cause_of_errno(int err);
// By the error's code when it is an errno (generic or system category); none for our own errors.
std::optional<WriteCause> write_cause(const IoError& error);

// "disk_full", "permission_denied", "read_only".
std::string_view to_string(WriteCause cause);
// Every cause's text, in declaration order.
std::span<const std::string_view> write_cause_codes();

}  // namespace quorva::storage
