#pragma once
// The bridge identity kept in the secret store across starts: the Noise static key pair and the mDNS
// instance suffix. Only an absent or malformed entry is replaced; when the store fails, the run uses a
// fresh in-memory value and leaves the stored one alone, so a keyring hiccup cannot unpair every phone.

#include <string>

#include "crypto/static_keypair.hpp"
#include "storage/secret_store.hpp"

namespace quorva::state {

inline constexpr std::string_view kNoiseStaticKey = "noise_static_v1";
inline constexpr std::string_view kMdnsSuffixKey = "mdns_instance_suffix_v1";

// "noise_static_v1": 64 bytes, public key then private key.
crypto::StaticKeypair load_or_create_static(storage::SecretStore& store);
// "mdns_instance_suffix_v1": 12 ASCII hexadecimal digits (written lower-case; either case accepted).
std::string load_or_create_mdns_suffix(storage::SecretStore& store);

}  // namespace quorva::state
