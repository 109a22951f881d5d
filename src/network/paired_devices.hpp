#pragma once
// The paired-device store: the list of paired phones and the revocation list, kept in the secret store as
// the bridge and the desktop commands change them. Every call blocks on the key store: run it on the
// blocking pool.
//
// Writers of "paired_devices" hold `paired_devices_lock` from their read to their last save. The
// revocation functions take a lock of their own, so callers may already hold `paired_devices_lock`.
// Each read-modify-write here reads with try_load and writes nothing when the read fails: one key-store
// hiccup must not become an empty list that wipes every stored entry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/json.hpp"
#include "storage/secret_store.hpp"
#include "storage/typed_repo.hpp"

namespace quorva::network::paired_devices {

// The attestation verdict that a phone reports about itself; kept as received.
struct DeviceAttestation {
  std::string verdict;
  std::string platform;
  std::optional<std::string> reason;
  std::optional<std::string> payload_b64;
  std::int64_t received_unix = 0;

  friend bool operator==(const DeviceAttestation&, const DeviceAttestation&) = default;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<DeviceAttestation> read(const storage::json::Reader& rd,
                                                       const storage::json::Node& node);
};

// One phone paired with this desktop.
struct PairedDevice {
  std::string id;
  std::string display_name;
  std::int64_t last_seen_unix = 0;
  bool online = false;
  std::string fingerprint;
  std::uint32_t fingerprint_version = 1;
  std::optional<DeviceAttestation> attestation;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<PairedDevice> read(const storage::json::Reader& rd,
                                                  const storage::json::Node& node);
};

inline constexpr storage::typed_repo::SecretJsonRepo<PairedDevice> PAIRED_DEVICES{"paired_devices"};
inline constexpr storage::typed_repo::SecretJsonRepo<std::string> REVOKED_PEER_FINGERPRINTS{
    "revoked_peer_fingerprints"};

// Stores the list as given, in order.
storage::StorageResult<void> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices);

// Adds the fingerprint at the end unless it is already listed (exact bytes). An empty fingerprint does
// nothing.
storage::StorageResult<void> append_revocation(storage::SecretStore& store, std::string_view fingerprint);

// Removes every copy of the fingerprint; answers whether the list changed. An empty fingerprint does
// nothing and answers false.
storage::StorageResult<bool> drop_revocation(storage::SecretStore& store, std::string_view fingerprint);

}  // namespace quorva::network::paired_devices
