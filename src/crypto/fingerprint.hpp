#pragma once
// Key fingerprints shown to the user and the per-device key derived from a finished bridge handshake, both
// over unkeyed BLAKE2b-512.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "crypto/static_keypair.hpp"

namespace quorva::crypto {

// Mixed into every per-device key. The phone app derives with the same 40 bytes; changing them unpairs every
// phone.
inline constexpr std::string_view kDeviceKeyLabel = "quorva-bridge long-lived device psk v1.0";
static_assert(kDeviceKeyLabel.size() == 40);

using Digest64 = std::array<std::uint8_t, 64>;

// BLAKE2b with a 64-byte output, no key, salt or personalisation, over the concatenation of the parts.
Digest64 blake2b_512(std::initializer_list<std::span<const std::uint8_t>> parts);

// "9A:B7:A7:3A": the first four digest bytes of the public key, upper-case hex, joined by colons.
std::string fingerprint(const Key32& public_key);

// The first 32 bytes of BLAKE2b-512 over the label and the 32-byte handshake hash: the phone's long-lived
// pre-shared key for later handshakes.
Key32 derive_device_key(const Key32& handshake_hash);

}  // namespace quorva::crypto
