/*
 * Fixes the protocol and role, so callers supply only the two keys; an error from create() is
 * passed on unchanged.
 */
#include "crypto/responder.hpp"

namespace quorva::crypto {

std::expected<noise::HandshakeState, NoiseError> build_responder(const Key32& local_private,
                                                                 const Key32& psk) {
  return noise::HandshakeState::create(noise::kBridgeProtocol, noise::Role::responder, local_private,
                                       {.psk = psk});
}

}  // namespace quorva::crypto
