/*
 * Plays the phone's side of the bridge over a blocking loopback socket. A test connects, runs the
 * handshake, which leaves a transport state behind, and then exchanges encrypted JSON; raw frames
 * can be sent and read without that state. Incoming bytes gather in received_, where next_frame
 * waits for one whole frame and its caller decrypts or copies it and then erases it. Waits given
 * in milliseconds become deadlines through deadline_in, so the test time scale applies to them.
 */
#include "support/test_phone.hpp"
#include "support/time_scale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"

namespace quorva::testing {

std::optional<QrInfo> decode_qr(std::string_view qr_text) {
  auto json_bytes = crypto::base64::decode_url(qr_text);
  if (!json_bytes) return std::nullopt;
  // With exceptions turned off here, bad JSON gives a discarded value, which fails the is_object
  // test just like an array or a number.
  auto doc = nlohmann::json::parse(json_bytes->begin(), json_bytes->end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // A missing field or one of the wrong JSON type throws from at() or get() and ends in the catch
  // below as "none"; only lan_host may be absent.
  try {
    QrInfo info;
    auto desk = crypto::base64::decode_key32(doc.at("noise_static_pub").get<std::string>());
    auto psk = crypto::base64::decode_key32(doc.at("psk_b64").get<std::string>());
    if (!desk || !psk) return std::nullopt;
    info.desktop_static = *desk;
    info.psk = *psk;
    info.expires_at_unix = doc.at("expires_at_unix").get<std::uint64_t>();
    info.fingerprint = doc.at("fingerprint").get<std::string>();
    if (doc.contains("lan_host")) info.lan_host = doc.at("lan_host").get<std::string>();
    info.port = doc.at("port").get<std::uint16_t>();
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

TestPhone::TestPhone() : TestPhone(*crypto::StaticKeypair::generate()) {}

TestPhone::TestPhone(const crypto::StaticKeypair& identity) : identity_(identity) {
  // This holds for the whole process, not just this phone: writing to a connection the other side
  // has closed then reports an error instead of ending the test program.
  std::signal(SIGPIPE, SIG_IGN);
}

TestPhone::~TestPhone() {
  close();
}

std::string TestPhone::fingerprint() const {
  return crypto::fingerprint(identity_.public_key);
}

bool TestPhone::connect(const std::string& loopback_host, std::uint16_t port, const std::string& source) {
  // A phone can be connected again: the old socket, its unread bytes and its Noise states go
  // first.
  close();
  if (loopback_host == "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 || (ntohl(from.sin_addr.s_addr) >> 24) != 127 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close();
        return false;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  } else if (loopback_host == "::1") {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  }
  // Reached by a failed connect and by any other host text; closing resets fd_, so connected() is
  // false after a failure.
  close();
  return false;
}

void TestPhone::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left from the old connection would otherwise be taken for the length header of the next
  // one's first frame.
  received_.clear();
  transport_.reset();
  handshake_.reset();
}

bool TestPhone::send_bytes(const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  // send may take only part of the data, so the loop goes on from where it stopped; an interrupted
  // call is simply repeated.
  while (size > 0) {
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TestPhone::send_raw_frame(const std::vector<std::uint8_t>& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gets the header 00 00 01 2C.
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return send_bytes(head, 4) && send_bytes(payload.data(), payload.size());
}

bool TestPhone::fill(std::size_t size, Clock::time_point deadline) {
  while (received_.size() < size) {
    // Worked out anew on each round, so partial reads and interrupted polls do not extend the
    // wait. Less than a millisecond left rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const std::size_t have = received_.size();
    // The buffer is grown to make room and cut back after the read to what really came. With size
    // 4 and 1 byte held, a read of 2 bytes leaves 3, and the loop asks for the last one. The cut
    // must also happen on errors, or zero bytes would pass for received data.
    received_.resize(size);
    ssize_t n = 0;
    if (stamping_) {
      iovec iov{received_.data() + have, size - have};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      n = ::recvmsg(fd_, &msg, 0);
      // The stamp comes as a control message beside the data. Each later read that carries one
      // overwrites it, so the value left belongs to the latest bytes.
      for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        latest_arrival_ns_ = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
      }
    } else {
      n = ::recv(fd_, received_.data() + have, size - have, 0);
    }
    received_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

std::optional<std::size_t> TestPhone::next_frame(Clock::time_point deadline) {
  if (fd_ < 0) return std::nullopt;
  if (!fill(4, deadline)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{received_[0]} << 24) | (std::uint32_t{received_[1]} << 16) |
                          (std::uint32_t{received_[2]} << 8) | received_[3];
  // The header is counted in `size` because it stays in the buffer; the sum is made in size_t so
  // that a huge length does not wrap in 32 bits. Callers must erase 4 + n bytes once done with the
  // frame.
  if (!fill(std::size_t{4} + n, deadline)) return std::nullopt;
  // fill never reads past the size asked for, so the latest stamp belongs to this frame's last
  // bytes and not to the next frame.
  frame_arrival_ns_ = latest_arrival_ns_;
  return n;
}

bool TestPhone::stamp_arrivals() {
  const int on = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return false;
  stamping_ = true;
  return true;
}

std::optional<std::vector<std::uint8_t>> TestPhone::read_raw_frame(std::chrono::milliseconds wait) {
  const auto n = next_frame(deadline_in(wait));
  if (!n) return std::nullopt;
  std::vector<std::uint8_t> body(received_.begin() + 4, received_.begin() + 4 + *n);
  received_.erase(received_.begin(), received_.begin() + 4 + *n);
  return body;
}

std::optional<std::vector<std::uint8_t>> TestPhone::first_message(const crypto::Key32& desktop_static,
                                                                  const crypto::Key32& psk) {
  auto hs = crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol,
                                                  crypto::noise::Role::initiator, identity_.private_key,
                                                  {.remote_static = desktop_static, .psk = psk});
  if (!hs) return std::nullopt;
  const std::string hello = R"({"hello":"phone"})";
  auto m1 = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  if (!m1) return std::nullopt;
  // Kept for handshake(), which needs this same state to read the reply; a failed write leaves
  // nothing new here.
  handshake_.emplace(std::move(*hs));
  return *m1;
}

std::expected<void, TestPhone::HandshakeFailure> TestPhone::handshake(const crypto::Key32& desktop_static,
                                                                      const crypto::Key32& psk,
                                                                      std::chrono::milliseconds wait) {
  auto m1 = first_message(desktop_static, psk);
  if (!m1) return std::unexpected(HandshakeFailure{"write", std::nullopt});
  // Taking the callback out clears it, so only one handshake is split, even if sending fails.
  if (auto midway = std::exchange(midway_, nullptr)) {
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(m1->size() >> 24), static_cast<std::uint8_t>(m1->size() >> 16),
                                        static_cast<std::uint8_t>(m1->size() >> 8), static_cast<std::uint8_t>(m1->size())};
    framed.insert(framed.end(), m1->begin(), m1->end());
    // The 4 header bytes and the first 8 of the message: the other side knows the length but still
    // lacks most of the body while midway runs.
    const std::size_t part = 12;
    if (!send_bytes(framed.data(), part)) return std::unexpected(HandshakeFailure{"write", std::nullopt});
    midway();
    if (!send_bytes(framed.data() + part, framed.size() - part))
      return std::unexpected(HandshakeFailure{"write", std::nullopt});
  } else if (!send_raw_frame(*m1)) {
    return std::unexpected(HandshakeFailure{"write", std::nullopt});
  }
  auto reply = read_raw_frame(wait);
  // "closed" also covers a wait that ran out, since read_raw_frame returns none for both.
  if (!reply) return std::unexpected(HandshakeFailure{"closed", std::nullopt});
  auto payload = handshake_->read_message(*reply);
  // The frame goes back with the failure, so a test can look at what was sent in place of a valid
  // reply.
  if (!payload || !handshake_->is_finished()) return std::unexpected(HandshakeFailure{"bad reply", reply});
  // The hash and the key derived from it must be taken before into_transport consumes the
  // handshake state.
  handshake_hash_ = handshake_->handshake_hash();
  long_lived_psk_ = crypto::derive_device_key(handshake_hash_);
  auto t = std::move(*handshake_).into_transport();
  handshake_.reset();
  if (!t) return std::unexpected(HandshakeFailure{"bad reply", reply});
  transport_.emplace(std::move(*t));
  return {};
}

bool TestPhone::send_plaintext(std::string_view text) {
  if (!transport_) return false;
  auto message =
      transport_->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return message && send_raw_frame(*message);
}

bool TestPhone::send_json(const nlohmann::json& message) {
  return send_plaintext(message.dump());
}

std::optional<nlohmann::json> TestPhone::read_json(std::chrono::milliseconds wait) {
  if (!transport_) return std::nullopt;
  const auto n = next_frame(deadline_in(wait));
  if (!n) return std::nullopt;
  // Decrypted straight from the receive buffer, as a phone would: one more copy of a large frame, not two.
  auto plain = transport_->decrypt(std::span(received_).subspan(4, *n));
  // Only now, since decrypt reads from this buffer. The frame is dropped even when it did not
  // decrypt, so the next read starts at a header.
  received_.erase(received_.begin(), received_.begin() + 4 + *n);
  if (!plain) return std::nullopt;
  auto doc = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<nlohmann::json> TestPhone::read_until_type(std::string_view type,
                                                         std::chrono::milliseconds wait) {
  const auto deadline = deadline_in(wait);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = read_json(left);
    // A time-out, a closed connection and a frame that does not decrypt or parse all end the
    // search, while valid JSON of another type is passed over.
    if (!message) return std::nullopt;
    if (message->is_object() && message->value("type", "") == type) return message;
  }
}

bool TestPhone::wait_closed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  const auto deadline = deadline_in(wait);
  std::uint8_t sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close; an error such as a reset counts as closed too. Bytes read before
    // that went to sink, so they can no longer be read as frames.
    if (n <= 0) return true;
  }
}

}  // namespace quorva::testing
