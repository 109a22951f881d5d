#pragma once
// A stand-in for the phone app on the bridge: a blocking TCP client that reads the pairing QR text, runs
// the Noise handshake as the initiator (the program's own engine in that role) and speaks the frame
// protocol: 4-byte big-endian length, then the payload; after the handshake every payload is one Noise
// transport message carrying UTF-8 JSON. It only ever connects to loopback addresses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"

namespace quorva::testing {

// What a phone learns from the QR text.
struct QrInfo {
  crypto::Key32 desktop_static{};
  crypto::Key32 psk{};
  std::uint64_t expires_at_unix = 0;
  std::string fingerprint;
  std::optional<std::string> lan_host;
  std::uint16_t port = 0;
};

// Decodes the QR text (URL-safe Base64 of the payload JSON); none when anything is off.
std::optional<QrInfo> decode_qr(std::string_view qr_text);

class TestPhone {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWait{10000};

  struct HandshakeFailure {
    std::string reason;                              // "closed", "bad reply", "write"
    std::optional<std::vector<std::uint8_t>> frame;  // what came instead of a reply, if anything
  };

  TestPhone();  // a fresh identity
  explicit TestPhone(const crypto::StaticKeypair& identity);
  ~TestPhone();
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;

  const crypto::StaticKeypair& identity() const { return identity_; }
  std::string fingerprint() const;

  // "127.0.0.1" or "::1" only; to 127.0.0.1 the phone may come from another address of 127/8 (`source`), as
  // a phone that moved to another address of the network would.
  bool connect(const std::string& loopback_host, std::uint16_t port, const std::string& source = {});
  bool connected() const { return fd_ >= 0; }

  // Writes the first handshake message for this desktop key and pre-shared key, then reads the reply. On
  // success the phone holds the transport and its long-lived key.
  std::expected<void, HandshakeFailure> handshake(const crypto::Key32& desktop_static,
                                                  const crypto::Key32& psk,
                                                  std::chrono::milliseconds wait = kWait);
  // The next handshake sends its first message in two parts, with `midway` run between them (a phone on a
  // slow link, whose connection waits for the rest of its first message).
  void split_first_message(std::function<void()> midway) { midway_ = std::move(midway); }

  // The first message alone (for refusals).
  std::optional<std::vector<std::uint8_t>> first_message(const crypto::Key32& desktop_static,
                                                         const crypto::Key32& psk);

  bool send_raw_frame(const std::vector<std::uint8_t>& payload);
  bool send_bytes(const void* data, std::size_t size);
  std::optional<std::vector<std::uint8_t>> read_raw_frame(std::chrono::milliseconds wait = kWait);

  // Encrypted JSON both ways.
  bool send_json(const nlohmann::json& message);
  bool send_plaintext(std::string_view text);
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds wait = kWait);
  // Reads until a message of that "type" arrives (others are dropped) or the wait ends.
  std::optional<nlohmann::json> read_until_type(std::string_view type,
                                                std::chrono::milliseconds wait = kWait);

  // From now on the kernel stamps what arrives (SO_TIMESTAMPNS), so a reader can tell when a frame reached
  // the phone apart from when this thread got round to reading it. False when the socket refused.
  bool stamp_arrivals();
  // The CLOCK_REALTIME nanoseconds at which the bytes ending the last frame read reached the socket; none
  // before stamp_arrivals().
  std::optional<std::int64_t> last_frame_arrival_ns() const { return frame_arrival_ns_; }

  // True when the desktop closes the connection within the wait (messages on the way are skipped).
  bool wait_closed(std::chrono::milliseconds wait = kWait);
  void close();

  const crypto::Key32& long_lived_psk() const { return long_lived_psk_; }
  const crypto::Key32& handshake_hash() const { return handshake_hash_; }

 private:
  // Reads until `received_` holds `size` bytes or the deadline passes; what arrived stays for the next call,
  // so a wait that ends inside a frame never throws its first bytes away.
  bool fill(std::size_t size, Clock::time_point deadline);
  // Reads until `received_` starts with a whole frame; its payload length.
  std::optional<std::size_t> next_frame(Clock::time_point deadline);

  crypto::StaticKeypair identity_;
  std::function<void()> midway_;
  int fd_ = -1;
  std::vector<std::uint8_t> received_;
  bool stamping_ = false;
  std::optional<std::int64_t> latest_arrival_ns_;
  std::optional<std::int64_t> frame_arrival_ns_;
  std::optional<crypto::noise::HandshakeState> handshake_;
  std::optional<crypto::noise::TransportState> transport_;
  crypto::Key32 long_lived_psk_{};
  crypto::Key32 handshake_hash_{};
};

}  // namespace quorva::testing
