#pragma once
// The desktop's long-term X25519 identity for the Noise handshake.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace quorva::crypto {

struct NoiseError {
  enum class Kind : std::uint8_t { handshake, transport };
  Kind kind;
  std::string text;
  // "noise handshake error: ..." / "noise transport error: ..."
  std::string display() const;
};

using Key32 = std::array<std::uint8_t, 32>;

// `public` then `private`; the private half is overwritten with zeros when a copy goes away.
struct StaticKeypair {
  Key32 public_key{};
  Key32 private_key{};

  StaticKeypair() = default;
  StaticKeypair(const Key32& pub, const Key32& priv) : public_key(pub), private_key(priv) {}
  StaticKeypair(const StaticKeypair&) = default;
  StaticKeypair& operator=(const StaticKeypair&) = default;
  ~StaticKeypair();

  static std::expected<StaticKeypair, NoiseError> generate();
  // The X25519 public key of a private key.
  static std::expected<Key32, NoiseError> public_of(const Key32& private_key);
};

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

}  // namespace quorva::crypto
