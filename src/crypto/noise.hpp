#pragma once
// Noise protocol engine (revision 34) for the IK pattern family on X25519, ChaCha20-Poly1305 and BLAKE2s:
// "Noise_IK_25519_ChaChaPoly_BLAKE2s", "Noise_IKpsk1_..." and "Noise_IKpsk2_..." (the bridge's own).
// Built on OpenSSL 3 because Debian ships no Noise library. Every key held here is wiped when its holder
// goes away.
//
//   auto hs = HandshakeState::create(kBridgeProtocol, Role::responder, my_private, {.psk = psk});
//   auto payload = hs->read_message(first);      // learns the initiator's static key
//   auto reply = hs->write_message({});           // handshake done
//   auto transport = std::move(*hs).into_transport();
//
// A failed step leaves the handshake unusable: every later call fails with the same kind of error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/static_keypair.hpp"

namespace quorva::crypto::noise {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBridgeProtocol = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxMessageLen = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;  // 65,519
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;

enum class Role : std::uint8_t { initiator, responder };

// A protocol name this engine speaks. `psk_position` is 0 without a pre-shared key, else 1 or 2.
struct Protocol {
  std::string name;
  int psk_position = 0;
};
std::expected<Protocol, NoiseError> parse_protocol(std::string_view name);

namespace detail {
struct CipherContext;
}

// One direction of ChaCha20-Poly1305 with its 64-bit counter nonce.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const Key32& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Without a key both return the input unchanged. `out` holds plaintext + 16 (encrypt) or ciphertext - 16
  // (decrypt) bytes; the produced length is returned.
  std::expected<std::size_t, NoiseError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<std::uint8_t> out);
  std::expected<std::size_t, NoiseError> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<std::uint8_t> out);

 private:
  bool start(int mode, const std::uint8_t* iv);

  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  // The context keeps the key schedule between messages of one direction; 0 none, 1 encrypt, 2 decrypt.
  int ctx_mode_ = 0;
  std::unique_ptr<detail::CipherContext> ctx_;
};

// After the handshake: one cipher state for each direction.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // At most 65,519 bytes of plaintext; the message is 16 bytes longer.
  std::expected<Bytes, NoiseError> encrypt(std::span<const std::uint8_t> plaintext);
  // Writes the message into `out` (at least plaintext + 16 bytes) and returns its length.
  std::expected<std::size_t, NoiseError> encrypt_into(std::span<const std::uint8_t> plaintext,
                                                      std::span<std::uint8_t> out);
  // At most 65,535 bytes of message.
  std::expected<Bytes, NoiseError> decrypt(std::span<const std::uint8_t> message);

  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }

  // The two directions apart, for a reader and a writer that run separately.
  CipherState& sender() { return send_; }
  CipherState& receiver() { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
};

struct HandshakeOptions {
  std::span<const std::uint8_t> prologue{};
  std::optional<Key32> remote_static{};      // the responder's key; IK initiators must know it
  std::optional<Key32> psk{};                // required by the psk patterns, ignored otherwise
  std::optional<Key32> ephemeral_private{};  // fixed ephemeral key (test vectors); fresh when absent
};

class HandshakeState {
 public:
  // The local static key pair is derived from `local_private`.
  static std::expected<HandshakeState, NoiseError> create(std::string_view protocol_name, Role role,
                                                          const Key32& local_private,
                                                          const HandshakeOptions& options = {});

  ~HandshakeState();
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;

  // The next handshake message carrying `payload`. Fails when it is not this side's turn or the message would
  // exceed 65,535 bytes.
  std::expected<Bytes, NoiseError> write_message(std::span<const std::uint8_t> payload);
  // Processes the peer's next message and returns its payload.
  std::expected<Bytes, NoiseError> read_message(std::span<const std::uint8_t> message);

  bool is_finished() const;
  bool is_my_turn() const;
  Role role() const;
  // The peer's static public key once a message carrying it has been read.
  std::optional<Key32> remote_static() const;
  // h after the last message processed so far (the handshake hash once finished).
  Key32 handshake_hash() const;

  // Splits into transport keys; only a finished handshake can.
  std::expected<TransportState, NoiseError> into_transport() &&;

 private:
  struct Impl;
  explicit HandshakeState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::crypto::noise
