/*
 * Builds encrypted bridge frames, either as a new buffer holding prefix and ciphertext together or
 * inside the caller's string with the prefix handed back apart. Both ways advance the same Noise
 * transport state, whose nonce counts messages, so frames must be sent in the order they were
 * encrypted.
 */
#include "network/bridge/transport/codec.hpp"

namespace quorva::network::bridge::transport::codec {

BridgeServerError map_eof(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return BridgeServerError::remote_closed();
  return BridgeServerError::io(ec.message());
}

std::expected<Payload, BridgeServerError> encode_noise_frame(crypto::noise::TransportState& transport,
                                                             std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > crypto::noise::kMaxPlaintextLen)
    return std::unexpected(BridgeServerError::frame_too_large(plaintext.size()));
  // Room for prefix, ciphertext and tag: 100 plaintext bytes need 4 + 100 + 16 = 120.
  Payload frame(4 + plaintext.size() + crypto::noise::kTagLen);
  auto n = transport.encrypt_into(plaintext, std::span(frame).subspan(4));
  if (!n) return std::unexpected(BridgeServerError::noise(n.error().text));
  frame.resize(4 + *n);
  // Counts ciphertext and tag but not the prefix itself, 116 in that example.
  auto head = length_prefix(*n);
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

std::expected<std::array<std::uint8_t, 4>, BridgeServerError> seal_in_place(crypto::noise::TransportState& transport,
                                                                            std::string& message) {
  const std::size_t plain = message.size();
  if (plain > crypto::noise::kMaxPlaintextLen) return std::unexpected(BridgeServerError::frame_too_large(plain));
  message.resize(plain + crypto::noise::kTagLen);
  // Taken after the resize, which may move the string's storage.
  auto* bytes = reinterpret_cast<std::uint8_t*>(message.data());
  // ChaCha20-Poly1305 encrypts in place when input and output start at the same byte.
  auto n = transport.encrypt_into(std::span<const std::uint8_t>(bytes, plain), std::span(bytes, message.size()));
  if (!n) {
    // Restores the length alone; the bytes are not put back.
    message.resize(plain);
    return std::unexpected(BridgeServerError::noise(n.error().text));
  }
  message.resize(*n);
  return length_prefix(*n);
}

}  // namespace quorva::network::bridge::transport::codec
