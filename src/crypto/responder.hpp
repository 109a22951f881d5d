#pragma once
// The bridge's side of its handshake: a "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s" responder.

#include <expected>

#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"

namespace quorva::crypto {

// A responder with the desktop's static private key and the pre-shared key in slot 2. The key enters only the
// responder's reply, so reading a first message made for another key succeeds; the initiator is the one that
// fails, on that reply.
std::expected<noise::HandshakeState, NoiseError> build_responder(const Key32& local_private,
                                                                 const Key32& psk);

}  // namespace quorva::crypto
