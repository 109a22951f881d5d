#pragma once
// The bridge's side of the paired-device list ("paired_devices" in the secret store): storing a phone that
// has just paired, the start-up clean-up of duplicate rows, online/offline marks, removal (optionally with
// revocation) and the upgrade of an old row to a keyed fingerprint. Every call blocks on the key store: run
// it on the blocking pool.
//
// Each read-modify-write holds the paired-devices lock from its read to its last save and reads the list
// strictly: when the stored list cannot be read nothing is written, so one key-store hiccup never becomes
// an empty list that wipes every paired phone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/static_keypair.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network::bridge::handlers::pairing::peer_store {

inline constexpr std::size_t kMaxPairedDevices = 8;
inline constexpr std::string_view kDefaultDisplayName = "Paired device";
// A row whose fingerprint_version is at least this (and whose fingerprint is not empty) is keyed by it.
inline constexpr std::uint32_t kKeyedFingerprintVersion = 2;

// "peer_psk_v1:" followed by the device id: the phone's long-lived key, standard Base64.
std::string peer_psk_key(std::string_view device_id);

// Seconds since the UNIX epoch; 0 when the clock reads before 1970.
std::uint64_t unix_now();

// The ids of the phones paired through the QR code and not yet confirmed, as a JSON array of texts: an
// entry of its own, so the paired-device rows read the same everywhere. Written before such a phone's row,
// so a crash before the confirmation cannot leave it paired.
inline constexpr std::string_view kUnconfirmedPeersKey = "unconfirmed_peers_v1";

// Adds the device to the entry. Backend when the entry cannot be read or saved (the pairing must not go
// on then: nothing would take the phone back after a crash).
framing::Result<> mark_unconfirmed(const BridgeRuntimeContext& context, std::string_view device_id);
// Takes the device off the entry (it was confirmed); an absent entry or id is success.
framing::Result<> clear_unconfirmed(const BridgeRuntimeContext& context, std::string_view device_id);
// At start-up, before any phone can connect: removes each device the entry names (its rows and key, not
// revoked), logging each, then the entry. Answers the ids removed. When the list cannot be read or saved,
// nothing is removed and the entry stays for the next start. The caller holds the paired-devices lock.
std::vector<std::string> remove_unconfirmed_at_boot(storage::SecretStore& store);

// Stores a phone that has just paired through the QR code as a new row at the end of the list, carrying
// over the name and attestation of its latest earlier row and collapsing every earlier row of the same key.
// PeerRevoked (with the fingerprint) when its fingerprint is on the revocation list, unless `allow_revoked`
// (a revoked phone pairing again through a fresh QR code, taken off the list once it proves its key);
// TooManyPairedDevices when 8 other devices are stored; Backend with the store's text when a list cannot be
// read or saved.
framing::Result<> persist_paired_peer(const BridgeRuntimeContext& context, std::string_view device_id,
                                      const crypto::Key32& remote_static, bool allow_revoked = false);

struct DedupeResult {
  std::size_t kept = 0;       // rows after the clean-up
  std::size_t collapsed = 0;  // rows removed and written away
};

// Keeps one row per keyed fingerprint (the latest seen, the first on a tie, named by the first given name
// of its group); old rows without a usable fingerprint stay. Saves only when something was collapsed; a
// list that cannot be read or saved gives (rows, 0). Runs once at start-up; the caller holds the lock.
DedupeResult dedupe_paired_devices(storage::SecretStore& store);

// Sets `online` and stamps `last_seen_unix` of the device's first row. A failure is logged, not returned.
void set_device_reachability(const BridgeRuntimeContext& context, std::string_view device_id, bool online);

// Removes every row of the device, its key entry and its mark as unconfirmed; with `revoke`, also puts the fingerprint of its first
// row on the revocation list (keyed rows only). Backend when the list cannot be read or saved (then nothing
// else happens).
framing::Result<> remove_paired_peer_inner(const BridgeRuntimeContext& context, std::string_view device_id,
                                           bool revoke);

// Gives the device's first row the fingerprint of the key it proved, when that row has no usable
// fingerprint yet. Answers whether a row changed.
framing::Result<bool> upgrade_legacy_fingerprint(const BridgeRuntimeContext& context,
                                                 std::string_view device_id, std::string_view fingerprint);

}  // namespace quorva::network::bridge::handlers::pairing::peer_store
