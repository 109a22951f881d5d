#pragma once
// Whether a phone can pair now and, when not, why, for the window's bridge status: a key store that cannot
// keep a pairing (a locked keyring, or one that fails) leaves the bridge on a temporary identity that
// refuses every phone, and a link that failed to start cannot be reached. An idle link is no obstacle:
// asking for a code starts it. A Secret Service with no default keyring is no obstacle either, but a pairing
// made meanwhile lasts only until a reboot, which the window says along with how to create the keyring.

#include <optional>
#include <string_view>

#include "network/connection_state.hpp"
#include "storage/json.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network {

enum class KeyStoreReadiness : std::uint8_t {
  usable,
  locked,
  failing,
  // usable, but held by the kernel key store alone until the Secret Service has a default keyring
  awaiting_keyring,
};

// Read off the program's store (the chunking store over the layered one); any other store is usable.
KeyStoreReadiness key_store_readiness(const storage::SecretStore& store);

struct PairingReadiness {
  bool available = true;
  // "keyring_locked", "keyring_unavailable" or "link_failed"; none when available.
  std::optional<std::string_view> reason;
  // "keyring_missing": pairing may work, but what it stores does not survive a reboot.
  std::optional<std::string_view> notice;

  static PairingReadiness of(KeyStoreReadiness store, ConnectionState link);
  friend bool operator==(const PairingReadiness&, const PairingReadiness&) = default;
  // {"available", "reason", "notice"}
  void write(storage::json::Writer& w) const;
};

}  // namespace quorva::network
