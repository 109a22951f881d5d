#pragma once
#include <string>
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

}  // namespace quorva::storage
