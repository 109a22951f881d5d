#pragma once
// The one interface through which the program reaches its secrets: put, get and delete of a byte value
// under a text key. Implementations are shared by every thread and task through a shared pointer and must
// be safe to call concurrently; every call blocks (run it on the blocking pool from async code).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::storage {

using Bytes = std::vector<std::uint8_t>;

class StorageError {
 public:
  // The variants, in their fixed order.
  enum Kind : std::uint8_t { Backend, NotFound, PermissionDenied, Serialization };

  static StorageError backend(std::string detail) { return {Backend, std::move(detail)}; }
  static StorageError not_found() { return {NotFound, {}}; }
  static StorageError permission_denied() { return {PermissionDenied, {}}; }
  static StorageError serialization(std::string detail) { return {Serialization, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The carried text of Backend and Serialization; empty for the others.
  const std::string& detail() const { return detail_; }

  // "secret backend unavailable: …", "entry not found", "permission denied by the OS keychain",
  // "serialization error: …".
  std::string message() const;
  // "backend", "not_found", "permission_denied", "serialization".
  std::string_view code() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Creates or replaces the entry.
  virtual StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) = 0;
  // The stored bytes, or nothing when there is no entry.
  virtual StorageResult<std::optional<Bytes>> get(std::string_view key) = 0;
  // Removes the entry; an absent entry is success.
  virtual StorageResult<void> remove(std::string_view key) = 0;

  StorageResult<void> put_text(std::string_view key, std::string_view text) {
    return put(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quorva::storage
