#pragma once
// An in-memory secret store with fault injection, for tests of everything that sits on the secret store.
// Behaves as the kernel key store does towards its callers: an empty value is refused, a quota can run
// out (like EDQUOT), and calls can be made to fail, or to fail after their write landed.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/secret_store.hpp"

namespace quorva::testing {

class FakeSecretStore : public storage::SecretStore {
 public:
  enum class Op { put, get, remove };

  struct Call {
    Op op;
    std::string key;
    bool failed;
  };

  struct Fault {
    Op op;
    std::function<bool(std::string_view key)> matches;  // empty: every key
    storage::StorageError error = storage::StorageError::backend("injected failure");
    int times = -1;            // how many calls it hits; -1: every call
    bool lands_anyway = false;  // a put or remove takes effect before the error is reported
  };

  storage::StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  storage::StorageResult<std::optional<storage::Bytes>> get(std::string_view key) override;
  storage::StorageResult<void> remove(std::string_view key) override;

  void inject(Fault fault);
  void clear_faults();
  // Total bytes of keys plus values the store may hold; a put beyond it fails like EDQUOT and stores nothing.
  void set_quota(std::optional<std::size_t> bytes);
  // After `writes` more successful puts or removes, every call fails: the process "died" there.
  void interrupt_after_writes(std::size_t writes);

  // Direct access, bypassing faults and the call log.
  void set_raw(std::string_view key, std::string_view value);
  std::optional<std::string> raw(std::string_view key) const;
  std::map<std::string, std::string> entries() const;
  std::size_t used_bytes() const;

  std::vector<Call> calls() const;
  std::size_t count(Op op) const;
  void clear_calls();

 private:
  // A fault that hits this call, or nothing.
  std::optional<Fault> take_fault(Op op, std::string_view key);
  void log(Op op, std::string_view key, bool failed);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::vector<Fault> faults_;
  std::optional<std::size_t> quota_;
  std::optional<std::size_t> writes_left_;
  std::vector<Call> calls_;
};

// Keys that start with `prefix`.
inline std::function<bool(std::string_view)> key_prefix(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view key) { return key.starts_with(prefix); };
}

}  // namespace quorva::testing
