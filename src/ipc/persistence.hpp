#pragma once
// The paired-device store as the desktop commands answer it: every store failure is the command error
// storage_error. The store itself is network::paired_devices. Every call blocks on the key store: run it on
// the blocking pool.

#include <expected>
#include <span>
#include <string_view>

#include "ipc/types.hpp"
#include "network/paired_devices.hpp"
#include "storage/secret_store.hpp"

namespace quorva::ipc::persistence {

std::expected<void, IpcError> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices);
std::expected<void, IpcError> append_revocation(storage::SecretStore& store, std::string_view fingerprint);
std::expected<bool, IpcError> drop_revocation(storage::SecretStore& store, std::string_view fingerprint);

}  // namespace quorva::ipc::persistence
