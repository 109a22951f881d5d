#pragma once
// Bridge frames: a 4-byte big-endian length, then that many bytes. The reader refuses a length above 4 MiB
// before reading any payload; the writers send raw frames (handshake messages, plaintext refusals) and
// encrypted ones (everything after the handshake).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "crypto/noise.hpp"
#include "network/bridge/framing.hpp"

namespace quorva::network::bridge::transport::codec {

using framing::BridgeServerError;
using Payload = std::vector<std::uint8_t>;

// End of file becomes RemoteClosed (the peer closed, also in the middle of a frame); anything else is Io.
BridgeServerError map_eof(const boost::system::error_code& ec);

// Acknowledges what a TCP stream has received at once instead of after the kernel's delayed-ACK wait. A
// phone that writes a frame's length and its payload apart, behind Nagle's algorithm, holds the payload until
// the length is acknowledged: without this every request would wait ~40 ms. Linux falls back to delayed
// acknowledgement by itself, so this is repeated after every read.
template <class Stream>
void acknowledge_now(Stream& stream) {
  if constexpr (requires { stream.native_handle(); stream.is_open(); }) {
    if (!stream.is_open()) return;
    const int on = 1;
    ::setsockopt(stream.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

// Reads one frame at a time from a stream. A read that is cancelled (for example because the session took
// an outbound message first) keeps the bytes it already received; the next read() continues the same frame.
class FrameReader {
 public:
  template <class Stream>
  boost::asio::awaitable<std::expected<Payload, BridgeServerError>> read(Stream& stream) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    while (head_got_ < head_.size()) {
      auto [ec, n] = co_await stream.async_read_some(
          boost::asio::buffer(head_.data() + head_got_, head_.size() - head_got_), as_tuple(use_awaitable));
      head_got_ += n;
      if (ec) co_return std::unexpected(fail(ec));
      acknowledge_now(stream);
    }
    if (!body_started_) {
      std::uint64_t len = (std::uint64_t{head_[0]} << 24) | (std::uint64_t{head_[1]} << 16) |
                          (std::uint64_t{head_[2]} << 8) | head_[3];
      if (len > framing::kMaxFrameLen) {
        reset();
        co_return std::unexpected(BridgeServerError::frame_too_large(len));
      }
      body_.assign(static_cast<std::size_t>(len), 0);
      body_got_ = 0;
      body_started_ = true;
    }
    while (body_got_ < body_.size()) {
      auto [ec, n] = co_await stream.async_read_some(
          boost::asio::buffer(body_.data() + body_got_, body_.size() - body_got_), as_tuple(use_awaitable));
      body_got_ += n;
      if (ec) co_return std::unexpected(fail(ec));
      acknowledge_now(stream);
    }
    Payload out = std::move(body_);
    reset();
    co_return out;
  }

  // True while part of a frame has been received.
  bool mid_frame() const { return head_got_ > 0; }

 private:
  BridgeServerError fail(const boost::system::error_code& ec) {
    // A cancelled read resumes later; any other error ends the connection, so the state no longer matters.
    if (ec == boost::asio::error::operation_aborted) return BridgeServerError::io(ec.message());
    reset();
    return map_eof(ec);
  }
  void reset() {
    head_got_ = 0;
    body_.clear();
    body_got_ = 0;
    body_started_ = false;
  }

  std::array<std::uint8_t, 4> head_{};
  std::size_t head_got_ = 0;
  Payload body_;
  std::size_t body_got_ = 0;
  bool body_started_ = false;
};

// One frame from a stream that reads nothing else concurrently.
template <class Stream>
boost::asio::awaitable<std::expected<Payload, BridgeServerError>> read_frame(Stream& stream) {
  FrameReader reader;
  co_return co_await reader.read(stream);
}

inline std::array<std::uint8_t, 4> length_prefix(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The length and then the payload, both completely. FrameTooLarge (nothing written) above 4,294,967,295
// bytes.
template <class Stream>
boost::asio::awaitable<std::expected<void, BridgeServerError>> write_raw_frame(
    Stream& stream, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return std::unexpected(BridgeServerError::frame_too_large(payload.size()));
  auto head = length_prefix(payload.size());
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                   boost::asio::buffer(payload.data(), payload.size())};
  auto [ec, n] =
      co_await boost::asio::async_write(stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(BridgeServerError::io(ec.message()));
  co_return std::expected<void, BridgeServerError>{};
}

// One encrypted frame: the length prefix, then the Noise message of `plaintext`. A plaintext longer than one
// Noise message can carry (65,519 bytes) is refused with FrameTooLarge before anything is encrypted, so the
// caller can drop that message and keep the session; other encryption failures are Noise.
std::expected<Payload, BridgeServerError> encode_noise_frame(crypto::noise::TransportState& transport,
                                                             std::span<const std::uint8_t> plaintext);

// encode_noise_frame without a copy: `message` becomes the Noise message (16 bytes longer; room reserved for
// them saves a reallocation) and the length prefix to send before it is returned. The same refusals; a
// refused message is not to be sent.
std::expected<std::array<std::uint8_t, 4>, BridgeServerError> seal_in_place(crypto::noise::TransportState& transport,
                                                                            std::string& message);

// Encrypts one message and writes it as a frame (see encode_noise_frame for the refusals; nothing is written
// then).
template <class Stream>
boost::asio::awaitable<std::expected<void, BridgeServerError>> write_framed_noise_msg(
    crypto::noise::TransportState& transport, std::span<const std::uint8_t> plaintext, Stream& stream) {
  auto frame = encode_noise_frame(transport, plaintext);
  if (!frame) co_return std::unexpected(frame.error());
  auto [ec, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(*frame),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(BridgeServerError::io(ec.message()));
  co_return std::expected<void, BridgeServerError>{};
}

}  // namespace quorva::network::bridge::transport::codec
