/*
 * Keeps secrets in a map and lets a test decide which calls fail. Each put, get or remove takes
 * the mutex, asks take_fault whether it must fail, and logs its outcome. Injected faults, the byte
 * quota and the write countdown act independently and last across calls, while the raw accessors
 * go around all three.
 */
#include "support/fake_secret_store.hpp"

#include <algorithm>
#include <cerrno>

#include "storage/keychain.hpp"

namespace quorva::testing {

using storage::StorageError;

// The caller must hold mutex_, which is not recursive. A countdown at zero outranks injected
// faults and uses none of them up; otherwise the earliest injected match wins.
std::optional<FakeSecretStore::Fault> FakeSecretStore::take_fault(Op op, std::string_view key) {
  if (writes_left_ && *writes_left_ == 0)
    return Fault{op, {}, StorageError::backend("store went away (interrupted)"), -1, false};
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->matches && !it->matches(key))) continue;
    // Copied before the erase below invalidates the iterator. With times 2, the first hit leaves 1
    // and the second removes the fault; -1 is never counted down.
    Fault hit = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

void FakeSecretStore::log(Op op, std::string_view key, bool failed) {
  calls_.push_back({op, std::string(key), failed});
}

storage::StorageResult<void> FakeSecretStore::put(std::string_view key, std::span<const std::uint8_t> value) {
  std::lock_guard guard(mutex_);
  auto fault = take_fault(Op::put, key);
  // A fault that lands anyway goes on through the empty and quota checks, so it can still end in
  // their errors with nothing stored.
  if (fault && !fault->lands_anyway) {
    log(Op::put, key, true);
    return std::unexpected(fault->error);
  }
  if (value.empty()) {
    log(Op::put, key, true);
    return std::unexpected(StorageError::backend("an empty value cannot be stored"));
  }
  // The old entry under this key is left out because it is about to be replaced. With a quota of
  // 10 and "ab" holding 4 bytes, a new 8-byte value fits: 0 + 2 + 8 is not over 10.
  if (quota_) {
    std::size_t used = 0;
    for (const auto& [k, v] : entries_)
      if (k != key) used += k.size() + v.size();
    if (used + key.size() + value.size() > *quota_) {
      log(Op::put, key, true);
      return std::unexpected(storage::map_err(storage::KeyringFailure::from_errno(EDQUOT, "add_key")));
    }
  }
  entries_[std::string(key)] = std::string(storage::as_text(value));
  // Cannot wrap below zero: at zero take_fault has already returned a fault that does not land.
  if (writes_left_) --*writes_left_;
  log(Op::put, key, fault.has_value());
  if (fault) return std::unexpected(fault->error);
  return {};
}

storage::StorageResult<std::optional<storage::Bytes>> FakeSecretStore::get(std::string_view key) {
  std::lock_guard guard(mutex_);
  if (auto fault = take_fault(Op::get, key)) {
    log(Op::get, key, true);
    return std::unexpected(fault->error);
  }
  log(Op::get, key, false);
  auto it = entries_.find(std::string(key));
  // A missing key is a success with no value, and is logged as such.
  if (it == entries_.end()) return std::nullopt;
  return std::optional<storage::Bytes>(storage::Bytes(it->second.begin(), it->second.end()));
}

storage::StorageResult<void> FakeSecretStore::remove(std::string_view key) {
  std::lock_guard guard(mutex_);
  auto fault = take_fault(Op::remove, key);
  if (fault && !fault->lands_anyway) {
    log(Op::remove, key, true);
    return std::unexpected(fault->error);
  }
  // Removing a missing key also succeeds and still uses up one write of the countdown.
  entries_.erase(std::string(key));
  if (writes_left_) --*writes_left_;
  log(Op::remove, key, fault.has_value());
  if (fault) return std::unexpected(fault->error);
  return {};
}

void FakeSecretStore::inject(Fault fault) {
  std::lock_guard guard(mutex_);
  faults_.push_back(std::move(fault));
}

// Lifts the quota and the interruption as well; entries and the call log stay.
void FakeSecretStore::clear_faults() {
  std::lock_guard guard(mutex_);
  faults_.clear();
  quota_.reset();
  writes_left_.reset();
}

// Lowering the quota below what is held evicts nothing; it is only checked by later puts.
void FakeSecretStore::set_quota(std::optional<std::size_t> bytes) {
  std::lock_guard guard(mutex_);
  quota_ = bytes;
}

void FakeSecretStore::interrupt_after_writes(std::size_t writes) {
  std::lock_guard guard(mutex_);
  writes_left_ = writes;
}

void FakeSecretStore::set_raw(std::string_view key, std::string_view value) {
  std::lock_guard guard(mutex_);
  entries_[std::string(key)] = std::string(value);
}

std::optional<std::string> FakeSecretStore::raw(std::string_view key) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeSecretStore::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::size_t FakeSecretStore::used_bytes() const {
  std::lock_guard guard(mutex_);
  std::size_t used = 0;
  for (const auto& [k, v] : entries_) used += k.size() + v.size();
  return used;
}

std::vector<FakeSecretStore::Call> FakeSecretStore::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::size_t FakeSecretStore::count(Op op) const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

void FakeSecretStore::clear_calls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

}  // namespace quorva::testing
