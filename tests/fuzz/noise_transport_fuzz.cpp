// area: network
// fuzz-options: -max_len=2097152
// A session after a completed handshake, fed by a phone over a local stream: frames that decrypt, junk,
// tampered ones and ones sent past a skipped nonce. The session's own reading, decryption, chunk joining and
// dispatch run (the dispatcher is a stand-in that answers every request); it dispatches exactly the requests
// of the frames before the first one that fails, in order, and every answer it writes decrypts on the phone.
// Input: one byte, the session's frame limit (0: the default), then records of a mode byte (0 sealed,
// 1 raw, 2 sealed and tampered, 3 sealed after a skipped nonce), a 2-byte little-endian length and the bytes.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/noise.hpp"
#include "fuzz_support.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/transport/codec.hpp"
#include "network/bridge/transport/session.hpp"

namespace asio = boost::asio;
namespace noise = quorva::crypto::noise;
namespace framing = quorva::network::bridge::framing;
namespace codec = quorva::network::bridge::transport::codec;
namespace transport = quorva::network::bridge::transport;
using asio::ip::tcp;
using quorva::fuzz::fail;

namespace {

// The two keys a completed handshake splits into.
constexpr quorva::crypto::Key32 kPhoneToDesktop = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr quorva::crypto::Key32 kDesktopToPhone = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84,
                                                   83, 82, 81, 80, 79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69, 68};

noise::TransportState keys(const quorva::crypto::Key32& send, const quorva::crypto::Key32& receive) {
  noise::CipherState s;
  noise::CipherState r;
  s.initialize_key(send);
  r.initialize_key(receive);
  return noise::TransportState(std::move(s), std::move(r));
}

enum Mode : std::uint8_t { sealed = 0, raw = 1, tampered = 2, skipped = 3 };

struct Record {
  Mode mode;
  std::string bytes;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// What the phone writes: the frames of the records, then the end of its stream.
asio::awaitable<void> phone_writes(tcp::socket& socket, std::vector<std::vector<std::uint8_t>> frames) {
  for (const auto& frame : frames) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the session has closed its end
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// What the phone reads back until the session closes: every frame must decrypt, in order.
asio::awaitable<void> phone_reads(tcp::socket& socket, noise::TransportState& phone, std::vector<std::string>& out) {
  codec::FrameReader reader;
  for (;;) {
    auto frame = co_await reader.read(socket);
    if (!frame) co_return;
    auto plain = phone.decrypt(*frame);
    if (!plain) fail("an answer of the session does not decrypt");
    out.emplace_back(plain->begin(), plain->end());
  }
}

// The stand-in dispatcher: keeps the request and answers with its number.
asio::awaitable<framing::Result<>> answer(std::shared_ptr<std::vector<std::string>> dispatched, std::string request,
                                          framing::OutboundSender outbound) {
  dispatched->push_back(std::move(request));
  nlohmann::json value = {{"type", "answer"}, {"n", dispatched->size()}};
  co_return co_await framing::push_json(std::move(outbound), std::move(value));
}

asio::awaitable<void> run_session(std::shared_ptr<transport::Session> session,
                                  std::optional<framing::Result<>>& ended) {
  ended = co_await session->run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  static const bool no_sigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)no_sigpipe;
  if (size == 0) return 0;
  const std::uint64_t frame_limit = data[0];

  std::vector<Record> records;
  for (std::size_t pos = 1; pos + 3 <= size;) {
    const auto mode = static_cast<Mode>(data[pos] & 3);
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | std::size_t{data[pos + 2]} << 8, size - pos - 3);
    records.push_back({mode, std::string(reinterpret_cast<const char*>(data + pos + 3), len)});
    pos += 3 + len;
  }

  // The phone's side of the keys, and the frames it sends.
  noise::TransportState phone = keys(kPhoneToDesktop, kDesktopToPhone);
  std::vector<std::vector<std::uint8_t>> frames;
  std::optional<std::size_t> first_bad;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    if (r.mode == raw) {
      auto head = codec::length_prefix(r.bytes.size());
      std::vector<std::uint8_t> frame(head.begin(), head.end());
      frame.insert(frame.end(), r.bytes.begin(), r.bytes.end());
      frames.push_back(std::move(frame));
    } else {
      if (r.bytes.size() > noise::kMaxPlaintextLen) r.bytes.resize(noise::kMaxPlaintextLen);
      if (r.mode == skipped) (void)phone.encrypt(bytes_of("lost"));
      auto frame = codec::encode_noise_frame(phone, bytes_of(r.bytes));
      if (!frame) fail("the phone cannot seal a frame");
      if (r.mode == tampered) (*frame)[4 + (r.bytes.size() * 7919) % (frame->size() - 4)] ^= 0x20;
      frames.push_back(std::move(*frame));
    }
    if (r.mode != sealed && !first_bad) first_bad = i;
  }

  // The requests the session must dispatch: those of the frames before the first that fails or passes the
  // frame limit, joined from their parts, up to a refused one.
  const std::uint64_t max_frames = frame_limit == 0 ? quorva::network::Endpoints{}.session_max_frames : frame_limit;
  std::size_t processed = first_bad.value_or(records.size());
  const bool expires = records.size() > max_frames && max_frames <= processed;
  if (processed > max_frames) processed = static_cast<std::size_t>(max_frames);
  std::vector<std::string> expected;
  bool refused = false;
  {
    framing::ChunkAssembler reference;
    for (std::size_t i = 0; i < processed && !refused; ++i) {
      auto out = reference.accept(records[i].bytes);
      if (!out) refused = true;
      else if (*out) expected.push_back(std::move(**out));
    }
  }

  asio::io_context io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
  tcp::socket desktop_end(io);
  tcp::socket phone_end(io);
  desktop_end.assign(tcp::v4(), fds[0]);
  phone_end.assign(tcp::v4(), fds[1]);

  auto config = std::make_shared<transport::ServerConfig>();
  config->endpoints.session_max_frames = max_frames;
  auto dispatched = std::make_shared<std::vector<std::string>>();
  config->dispatch = [dispatched](std::string_view bytes, const quorva::network::BridgeRuntimeContext&,
                                  const quorva::network::bridge::router::SessionCancelFlags&,
                                  const framing::OutboundSender& outbound, const std::optional<std::string>&) {
    return answer(dispatched, std::string(bytes), outbound);
  };
  quorva::network::BridgeRuntimeContext context{
      .peer_broadcast = quorva::runtime::PeerBroadcast(quorva::runtime::kPeerBroadcastCapacity)};
  auto session = std::make_shared<transport::Session>(std::move(desktop_end), keys(kDesktopToPhone, kPhoneToDesktop),
                                                      std::move(context), std::nullopt, config);
  std::optional<framing::Result<>> ended;
  asio::co_spawn(io, run_session(session, ended), asio::detached);
  asio::co_spawn(io, phone_writes(phone_end, std::move(frames)), asio::detached);
  std::vector<std::string> answers;
  asio::co_spawn(io, phone_reads(phone_end, phone, answers), asio::detached);
  io.run();

  if (!ended) fail("the session did not end");
  if (ended->has_value() == refused) fail("the session's ending does not match its refusal of a frame");
  if (*dispatched != expected) fail("the session dispatched other requests than its frames carried");
  const std::size_t notices = expires && !refused ? 1 : 0;
  if (answers.size() != expected.size() + notices) fail("the phone did not get one answer per request");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto json = framing::parse_frame_json(answers[i]);
    if (!json || json->value("n", 0u) != i + 1) fail("the answers came out of order");
  }
  if (notices != 0 && answers.back().find("session_expired") == std::string::npos) fail("no expiry notice");
  return 0;
}
