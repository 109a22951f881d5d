/*
 * Turns the state of the key store and of the bridge link into the pairing answer that the window
 * shows. The store is unwrapped to reach its layered part, whose state is then weighed together
 * with the link. In the written JSON an unset reason or notice becomes null, so its key is still
 * present.
 */
#include "network/pairing_readiness.hpp"

#include "storage/chunked.hpp"
#include "storage/layered_store.hpp"

namespace quorva::network {

KeyStoreReadiness key_store_readiness(const storage::SecretStore& store) {
  const storage::SecretStore* inner = &store;
  // Steps through the chunking store when there is one; a layered store handed in directly is
  // recognised too.
  if (const auto* chunked = dynamic_cast<const storage::chunked::ChunkedSecretStore*>(inner))
    inner = chunked->inner().get();
  const auto* layered = dynamic_cast<const storage::LayeredSecretStore*>(inner);
  if (layered == nullptr) return KeyStoreReadiness::usable;
  // A keyring locked at start keeps the run on a temporary identity even once it is unlocked.
  if (layered->durable_state() == storage::DurableLayer::locked) return KeyStoreReadiness::locked;
  // Tested before the missing keyring: when both hold, failing wins and blocks pairing, where
  // awaiting_keyring would merely add a notice.
  if (layered->reads_failing()) return KeyStoreReadiness::failing;
  return layered->durable_state() == storage::DurableLayer::awaiting ? KeyStoreReadiness::awaiting_keyring
                                                                     : KeyStoreReadiness::usable;
}

PairingReadiness PairingReadiness::of(KeyStoreReadiness store, ConnectionState link) {
  switch (store) {
    case KeyStoreReadiness::locked: return {false, "keyring_locked"};
    case KeyStoreReadiness::failing: return {false, "keyring_unavailable"};
    case KeyStoreReadiness::usable:
    case KeyStoreReadiness::awaiting_keyring: break;
  }
  std::optional<std::string_view> notice;
  if (store == KeyStoreReadiness::awaiting_keyring) notice = "keyring_missing";
  // The notice is kept here, so a missing keyring with a failed link reports both keyring_missing
  // and link_failed.
  if (link == ConnectionState::failed) return {false, "link_failed", notice};
  return {true, std::nullopt, notice};
}

void PairingReadiness::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("available").boolean(available);
  w.key("reason");
  if (reason) w.string(*reason);
  else w.null();
  w.key("notice");
  if (notice) w.string(*notice);
  else w.null();
  w.end_object();
}

}  // namespace quorva::network
