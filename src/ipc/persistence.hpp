#pragma once
// The paired-device list and the revocation list, as the desktop commands and the bridge change them.
// Every call blocks on the key store: run it on the blocking pool.
//
// Writers of "paired_devices" hold `paired_devices_lock` from their read to their last save. The
// revocation functions take a lock of their own, so callers may already hold `paired_devices_lock`.
// Each read-modify-write here reads with try_load and writes nothing when the read fails: one key-store
// hiccup must not become an empty list that wipes every stored entry.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipc/types.hpp"
#include "storage/secret_store.hpp"
#include "storage/typed_repo.hpp"

namespace quorva::ipc::persistence {

inline constexpr storage::typed_repo::SecretJsonRepo<PairedDevice> PAIRED_DEVICES{"paired_devices"};
inline constexpr storage::typed_repo::SecretJsonRepo<std::string> REVOKED_PEER_FINGERPRINTS{
    "revoked_peer_fingerprints"};

// Stores the list as given, in order.
std::expected<void, IpcError> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices);

// Adds the fingerprint at the end unless it is already listed (exact bytes). An empty fingerprint does
// nothing.
std::expected<void, IpcError> append_revocation(storage::SecretStore& store, std::string_view fingerprint);

// Removes every copy of the fingerprint; answers whether the list changed. An empty fingerprint does
// nothing and answers false.
std::expected<bool, IpcError> drop_revocation(storage::SecretStore& store, std::string_view fingerprint);

}  // namespace quorva::ipc::persistence
