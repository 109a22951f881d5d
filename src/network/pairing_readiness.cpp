#include "network/pairing_readiness.hpp"

#include "storage/chunked.hpp"
#include "storage/layered_store.hpp"

namespace quorva::network {

KeyStoreReadiness key_store_readiness(const storage::SecretStore& store) {
  const storage::SecretStore* inner = &store;
  if (const auto* chunked = dynamic_cast<const storage::chunked::ChunkedSecretStore*>(inner))
    inner = chunked->inner().get();
  const auto* layered = dynamic_cast<const storage::LayeredSecretStore*>(inner);
  if (layered == nullptr) return KeyStoreReadiness::usable;
  // A keyring locked at start keeps the run on a temporary identity even once it is unlocked.
  if (layered->durable_state() == storage::DurableLayer::locked) return KeyStoreReadiness::locked;
  return layered->reads_failing() ? KeyStoreReadiness::failing : KeyStoreReadiness::usable;
}

PairingReadiness PairingReadiness::of(KeyStoreReadiness store, ConnectionState link) {
  switch (store) {
    case KeyStoreReadiness::locked: return {false, "keyring_locked"};
    case KeyStoreReadiness::failing: return {false, "keyring_unavailable"};
    case KeyStoreReadiness::usable: break;
  }
  if (link == ConnectionState::failed) return {false, "link_failed"};
  return {true, std::nullopt};
}

void PairingReadiness::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("available").boolean(available);
  w.key("reason");
  if (reason) w.string(*reason);
  else w.null();
  w.end_object();
}

}  // namespace quorva::network
