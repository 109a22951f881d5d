/*
 * Checks how frames, a four-byte big-endian length followed by the payload, are read and written
 * over a connected pair of local sockets, and how Noise messages are sealed into them. Tests write
 * on side b and read on side a, driving one io_context from the test thread, and use the bytes
 * left unread on a to show where a read stopped. The encryption tests first complete a real
 * handshake to get matching transport states. Both ends count nonces, so messages must be
 * decrypted in the order they were sealed.
 */
#include "network/bridge/transport/codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "crypto/responder.hpp"
#include "network/net_test_util.hpp"

namespace quorva::network::bridge::transport::codec {
namespace {

using Socket = boost::asio::local::stream_protocol::socket;
using Kind = BridgeServerError::Kind;

struct Pipe {
  boost::asio::io_context ctx;
  // Declared after ctx because the sockets are built on it: members are created in this order and
  // destroyed in reverse, so the context outlives both.
  Socket a{ctx}, b{ctx};
  Pipe() { boost::asio::local::connect_pair(a, b); }

  // Writes raw bytes from side b (blocking; the socket buffer takes small writes at once).
  void put(const std::vector<std::uint8_t>& bytes) { boost::asio::write(b, boost::asio::buffer(bytes)); }
  // Bytes received on side a but not yet read. The tests use it to prove that a reader took
  // nothing beyond what it needed.
  std::size_t available() { return a.available(); }
};

// Highest byte first: 4194305 is 0x00400001 and gives {0, 0x40, 0, 1}.
std::vector<std::uint8_t> prefix(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

TEST(FrameReader, ReadsUpToFourMebibytesAndRefusesMoreBeforeAnyPayload) {
  Pipe p;
  // Exactly the limit, 4 * 1024 * 1024 bytes, which must still be accepted. One byte more is
  // refused below.
  std::vector<std::uint8_t> big(4194304, 0x5A);
  // The writer runs beside the reader: 4 MiB does not fit in the socket buffer.
  boost::asio::co_spawn(
      p.ctx,
      [&]() -> boost::asio::awaitable<void> {
        co_await write_raw_frame(p.b, big);
        // A frame without payload is valid. It is four zero bytes on the wire and reads back as an
        // empty payload, not as an error or a closed stream.
        co_await write_raw_frame(p.b, std::span<const std::uint8_t>());
      },
      boost::asio::detached);
  auto got = testing::run_on(p.ctx, read_frame(p.a));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  auto empty = testing::run_on(p.ctx, read_frame(p.a));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Only the length claims to be too large. Three payload bytes follow, so the count at the end
  // shows whether the reader refused on the length alone.
  p.put(prefix(4194305));
  p.put({1, 2, 3});
  auto refused = testing::run_on(p.ctx, read_frame(p.a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BridgeServerError::frame_too_large(4194305));
  EXPECT_EQ(p.available(), 3u);  // not a payload byte was read
}

TEST(FrameReader, AnEndOfStreamAnywhereIsRemoteClosed) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"at a frame boundary", {}},
      {"inside the length", {0, 0}},
      {"inside the payload", {0, 0, 0, 5, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    // A new pair for each case, since closing b ends the stream for good.
    Pipe p;
    p.put(c.bytes);
    p.b.close();
    auto r = testing::run_on(p.ctx, read_frame(p.a));
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, Kind::remote_closed) << c.why;
  }
  // Only a proper end of stream means that the peer has closed. A reset connection stays an I/O
  // error.
  EXPECT_EQ(map_eof(boost::asio::error::connection_reset).kind, Kind::io);
}

TEST(FrameReader, ACancelledReadKeepsWhatItReceived) {
  Pipe p;
  // The reader object holds the partial frame between calls, so the same one must be used after
  // the cancellation. A new reader would take the rest of the payload for a length.
  FrameReader reader;
  boost::asio::cancellation_signal cancel;
  // The outer optional shows whether the read has completed at all, the inner expected how it
  // ended.
  std::optional<std::expected<Payload, BridgeServerError>> first;
  boost::asio::co_spawn(
      p.ctx, reader.read(p.a),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) { first = r; }));
  p.put({0, 0, 0, 6, 'h', 'e'});
  // An io_context that has run out of work stays stopped, and poll() would then return without
  // running anything. Restarting first is harmless if it was not stopped.
  p.ctx.restart();
  p.ctx.poll();
  // The length and two of the six payload bytes are in, so the read is waiting in the middle of a
  // frame.
  EXPECT_TRUE(reader.mid_frame());
  cancel.emit(boost::asio::cancellation_type::terminal);
  p.ctx.restart();
  p.ctx.poll();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // The four missing payload bytes, then the first half of another frame's length, which must stay
  // in the socket.
  p.put({'l', 'l', 'o', '!', 0, 0});
  auto rest = testing::run_on(p.ctx, reader.read(p.a));
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "hello!");
  EXPECT_FALSE(reader.mid_frame());
  EXPECT_EQ(p.available(), 2u);  // nothing of the next frame was read ahead
}

// The desktop's and the phone's transport from a finished handshake.
std::pair<std::optional<crypto::noise::TransportState>, std::optional<crypto::noise::TransportState>>
transport_pair() {
  // The phone initiates and must know the desktop's public key beforehand. Two messages complete
  // the handshake, and only then can each state become a transport. If a step that is checked
  // fails, both optionals come back empty; otherwise the desktop's is first.
  auto desk = crypto::StaticKeypair::generate(), phone = crypto::StaticKeypair::generate();
  crypto::Key32 psk{};
  auto init = crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol,
                                                    crypto::noise::Role::initiator, phone->private_key,
                                                    {.remote_static = desk->public_key, .psk = psk});
  auto resp = crypto::build_responder(desk->private_key, psk);
  auto m1 = init->write_message({});
  if (!resp->read_message(*m1)) return {};
  auto m2 = resp->write_message({});
  if (!init->read_message(*m2)) return {};
  auto send = std::move(*resp).into_transport();
  auto recv = std::move(*init).into_transport();
  if (!send || !recv) return {};
  return {std::move(*send), std::move(*recv)};
}

TEST(FrameWriters, WriteTheLengthThenThePayloadAndEncryptAfterTheHandshake) {
  Pipe p;
  std::vector<std::uint8_t> json = {'{', '}'};
  ASSERT_TRUE(testing::run_on(p.ctx, write_raw_frame(p.b, json)));
  std::vector<std::uint8_t> raw(6);
  boost::asio::read(p.a, boost::asio::buffer(raw));
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{0, 0, 0, 2, '{', '}'}));

  auto [send, recv] = transport_pair();

  // The largest plaintext for one Noise message: 65519 bytes plus the 16-byte tag make 65535.
  std::vector<std::uint8_t> msg(crypto::noise::kMaxPlaintextLen, 'z');
  ASSERT_TRUE(testing::run_on(p.ctx, write_framed_noise_msg(*send, msg, p.b)));
  auto frame = testing::run_on(p.ctx, read_frame(p.a));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), crypto::noise::kMaxMessageLen);
  EXPECT_EQ(recv->decrypt(*frame), msg);

  msg.push_back('z');
  auto over = testing::run_on(p.ctx, write_framed_noise_msg(*send, msg, p.b));
  ASSERT_FALSE(over);
  // The error reports the plaintext length, 65519 + 1, without the tag.
  EXPECT_EQ(over.error(), BridgeServerError::frame_too_large(65520));
  // Not even the length was written, so the stream is still at a frame boundary and the connection
  // stays usable.
  EXPECT_EQ(p.available(), 0u);
  EXPECT_EQ(send->sending_nonce(), 1u);  // the refused message used no nonce
}

// The writer seals each queued message in its own buffer: the same frame as encode_noise_frame, in order.
TEST(FrameWriters, SealingInPlaceGivesTheFramesTheEncoderGives) {
  auto [send, recv] = transport_pair();
  ASSERT_TRUE(send && recv);
  struct Case {
    std::size_t size;
    bool room_for_the_tag;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{300, true}, Case{crypto::noise::kMaxPlaintextLen, false},
                       Case{crypto::noise::kMaxPlaintextLen, true}}) {
    std::string plain(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::string message = plain;
    // With spare capacity the tag fits behind the text without a new allocation, which the pointer
    // check below proves. Without it the string may move, and only the contents are checked.
    if (c.room_for_the_tag) message.reserve(c.size + crypto::noise::kTagLen);
    const auto* before = message.data();
    auto head = seal_in_place(*send, message);
    ASSERT_TRUE(head) << c.size;
    // The length counts the tag too: 300 bytes of text are announced as 316, and an empty message
    // as 16.
    EXPECT_EQ(*head, length_prefix(c.size + crypto::noise::kTagLen));
    ASSERT_EQ(message.size(), c.size + crypto::noise::kTagLen);
    if (c.room_for_the_tag) { EXPECT_EQ(message.data(), before) << "sealed without moving"; }
    // One receiving state opens all five cases in turn. A message sealed with a skipped or
    // repeated nonce would fail here.
    auto opened = recv->decrypt(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    ASSERT_TRUE(opened) << c.size;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  }
  // Too long for one Noise message: refused before any encryption, the nonce unused.
  const auto nonce = send->sending_nonce();
  std::string over(crypto::noise::kMaxPlaintextLen + 1, 'z');
  auto refused = seal_in_place(*send, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BridgeServerError::frame_too_large(crypto::noise::kMaxPlaintextLen + 1));
  EXPECT_EQ(send->sending_nonce(), nonce);
  // Refused before the buffer is touched, so the caller still has its plaintext, neither encrypted
  // nor grown.
  EXPECT_EQ(over, std::string(crypto::noise::kMaxPlaintextLen + 1, 'z'));
}

}  // namespace
}  // namespace quorva::network::bridge::transport::codec
