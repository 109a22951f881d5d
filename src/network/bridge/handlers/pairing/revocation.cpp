/*
 * Answers whether a fingerprint is on the stored revocation list and passes additions and removals
 * on to the paired_devices functions. The lookup loads the whole list and searches it for an exact
 * match. None of these calls takes the paired-devices lock, so peer_store can use them while
 * holding it.
 */
#include "network/bridge/handlers/pairing/revocation.hpp"

#include <algorithm>

#include "network/paired_devices.hpp"

namespace quorva::network::bridge::handlers::pairing::revocation {
namespace {

// Both writing calls report this fixed text, whereas the lookup passes on the store's own message.
framing::BridgeServerError list_error() {
  return framing::BridgeServerError::backend("revocation list: storage_error");
}

}  // namespace

framing::Result<bool> is_fingerprint_revoked(const BridgeRuntimeContext& context,
                                             std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  auto list = paired_devices::REVOKED_PEER_FINGERPRINTS.try_load(*context.secret_store);
  if (!list) return std::unexpected(framing::BridgeServerError::backend(list.error().message()));
  return std::find(list->begin(), list->end(), fingerprint) != list->end();
}

framing::Result<> append_to_revocation_list(const BridgeRuntimeContext& context,
                                            std::string_view fingerprint) {
  auto done = paired_devices::append_revocation(*context.secret_store, fingerprint);
  if (!done) return std::unexpected(list_error());
  return {};
}

framing::Result<bool> drop_from_revocation_list(const BridgeRuntimeContext& context,
                                                std::string_view fingerprint) {
  auto dropped = paired_devices::drop_revocation(*context.secret_store, fingerprint);
  if (!dropped) return std::unexpected(list_error());
  // False is a success too: the list was readable but held no such entry.
  return *dropped;
}

}  // namespace quorva::network::bridge::handlers::pairing::revocation
