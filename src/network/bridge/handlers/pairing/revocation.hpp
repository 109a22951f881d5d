#pragma once
// The revocation list: fingerprints of phones the desktop threw out, kept in the secret store under
// "revoked_peer_fingerprints". Every call blocks on the key store: run it on the blocking pool.
//
// The list is read strictly: when it cannot be read the answer is an error, never "not revoked", and
// nothing is written. Writes go through the paired-device store, which serialises every
// read-modify-write of the list in the process (the desktop commands use the same ones).

#include <string_view>

#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::handlers::pairing::revocation {

// An empty fingerprint is never revoked (the list is not read). An absent list is empty; an unreadable one
// is Backend with the store's text.
framing::Result<bool> is_fingerprint_revoked(const BridgeRuntimeContext& context,
                                             std::string_view fingerprint);

// Adds the fingerprint at the end unless it is listed already. An empty fingerprint does nothing.
framing::Result<> append_to_revocation_list(const BridgeRuntimeContext& context,
                                            std::string_view fingerprint);

// Removes every equal entry; answers whether one was there. An empty fingerprint answers false.
framing::Result<bool> drop_from_revocation_list(const BridgeRuntimeContext& context,
                                                std::string_view fingerprint);

}  // namespace quorva::network::bridge::handlers::pairing::revocation
