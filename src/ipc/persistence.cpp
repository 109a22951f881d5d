#include "ipc/persistence.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorva::ipc::persistence {
namespace {

// Serialises every read-modify-write of the revocation list in this process.
std::mutex& revocations_lock() {
  static std::mutex lock;
  return lock;
}

IpcError storage_error() { return IpcError::Kind::storage_error; }

}  // namespace

std::expected<void, IpcError> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices) {
  const std::vector<PairedDevice> list(devices.begin(), devices.end());
  if (!PAIRED_DEVICES.save(store, list)) return std::unexpected(storage_error());
  return {};
}

std::expected<void, IpcError> append_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  if (fingerprint.empty()) return {};
  std::lock_guard guard(revocations_lock());
  auto list = REVOKED_PEER_FINGERPRINTS.try_load(store);
  if (!list) return std::unexpected(storage_error());
  if (std::find(list->begin(), list->end(), fingerprint) != list->end()) return {};
  list->emplace_back(fingerprint);
  if (!REVOKED_PEER_FINGERPRINTS.save(store, *list)) return std::unexpected(storage_error());
  return {};
}

std::expected<bool, IpcError> drop_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard guard(revocations_lock());
  auto list = REVOKED_PEER_FINGERPRINTS.try_load(store);
  if (!list) return std::unexpected(storage_error());
  const auto removed = std::erase(*list, fingerprint);
  if (removed == 0) return false;
  if (!REVOKED_PEER_FINGERPRINTS.save(store, *list)) return std::unexpected(storage_error());
  return true;
}

}  // namespace quorva::ipc::persistence
