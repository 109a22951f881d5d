#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorva::storage {

// An operating-system I/O failure, or one of our own with a fixed text (invalid data).
struct IoError {
  std::error_code code;
  std::string message;  // empty: the code's own text

  std::string text() const { return message.empty() ? code.message() : message; }

  static IoError from_errno(int err) { return IoError{std::error_code(err, std::generic_category()), {}}; }
  static IoError invalid_data(std::string message) {
    return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
  }
};

// Why a write failed, where the user can mend it: the disk is full (ENOSPC, EDQUOT), the folder refuses
// this user (EACCES, EPERM), or its file system is mounted read-only (EROFS). Any other failure has none.
enum class WriteCause : std::uint8_t { disk_full, permission_denied, read_only };

std::optional<WriteCause> write_cause_of_errno(int err);
// By the error's code when it is an errno (generic or system category); none for our own errors.
std::optional<WriteCause> write_cause(const IoError& error);

// "disk_full", "permission_denied", "read_only".
std::string_view to_string(WriteCause cause);
// Every cause's text, in declaration order.
std::span<const std::string_view> write_cause_codes();

}  // namespace quorva::storage
