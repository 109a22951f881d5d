#pragma once
// The error of every language-model backend operation, of a failed item of a token stream and of the
// model-file operations (deletion, downloads).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::llm {

struct BackendError {
  enum class Kind : std::uint8_t {
    NotConfigured,
    Unreachable,
    ModelNotFound,
    ModelLoadFailed,
    Unsupported,
    TooLarge,
    Internal,
  };

  Kind kind = Kind::Internal;
  // The carried text; empty for the kinds that carry none.
  std::string detail;

  static BackendError not_configured() { return {Kind::NotConfigured, {}}; }
  static BackendError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail)}; }
  static BackendError model_not_found(std::string id) { return {Kind::ModelNotFound, std::move(id)}; }
  static BackendError model_load_failed(std::string detail) { return {Kind::ModelLoadFailed, std::move(detail)}; }
  static BackendError unsupported() { return {Kind::Unsupported, {}}; }
  static BackendError too_large() { return {Kind::TooLarge, {}}; }
  static BackendError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

  // The display text, e.g. "model not found: qwen"; ModelLoadFailed does not show what it carries.
  std::string text() const;
  // "not_configured", "unreachable", "model_not_found", "model_load_failed", "unsupported", "too_large",
  // "internal".
  std::string_view code() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

}  // namespace quorva::llm
