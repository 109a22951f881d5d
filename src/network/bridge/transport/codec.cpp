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
  Payload frame(4 + plaintext.size() + crypto::noise::kTagLen);
  auto n = transport.encrypt_into(plaintext, std::span(frame).subspan(4));
  if (!n) return std::unexpected(BridgeServerError::noise(n.error().text));
  frame.resize(4 + *n);
  auto head = length_prefix(*n);
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

}  // namespace quorva::network::bridge::transport::codec
