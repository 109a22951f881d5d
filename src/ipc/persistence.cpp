/*
 * Forwards to the paired-device store and turns any failure there into storage_error, so callers
 * handle a single kind whatever went wrong.
 */
#include "ipc/persistence.hpp"

namespace quorva::ipc::persistence {
namespace {

IpcError storage_error() { return IpcError::Kind::storage_error; }

}  // namespace

std::expected<void, IpcError> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices) {
  if (!network::paired_devices::persist_devices(store, devices)) return std::unexpected(storage_error());
  return {};
}

std::expected<void, IpcError> append_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  if (!network::paired_devices::append_revocation(store, fingerprint)) return std::unexpected(storage_error());
  return {};
}

std::expected<bool, IpcError> drop_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  auto dropped = network::paired_devices::drop_revocation(store, fingerprint);
  if (!dropped) return std::unexpected(storage_error());
  // The store's bool passes through unchanged: false is a successful answer, separate from the
  // error above.
  return *dropped;
}

}  // namespace quorva::ipc::persistence
