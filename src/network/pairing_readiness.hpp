#pragma once
// Whether a phone can pair now and, when not, why, for the window's bridge status: a key store that cannot
// keep a pairing (a locked keyring, or one that fails) leaves the bridge on a temporary identity that
// refuses every phone, and a link that failed to start cannot be reached. An idle link is no obstacle:
// asking for a code starts it.

#include <optional>
#include <string_view>

#include "network/connection_state.hpp"
#include "storage/json.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network {

enum class KeyStoreReadiness : std::uint8_t { usable, locked, failing };

// Read off the program's store (the chunking store over the layered one); any other store is usable.
KeyStoreReadiness key_store_readiness(const storage::SecretStore& store);

struct PairingReadiness {
  bool available = true;
  // "keyring_locked", "keyring_unavailable" or "link_failed"; none when available.
  std::optional<std::string_view> reason;

  static PairingReadiness of(KeyStoreReadiness store, ConnectionState link);
  friend bool operator==(const PairingReadiness&, const PairingReadiness&) = default;
  // {"available", "reason"}
  void write(storage::json::Writer& w) const;
};

}  // namespace quorva::network
