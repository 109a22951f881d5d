#pragma once
// What the bridge's transport, router and handlers share about frames: the bridge error, the envelope of a
// request, the outbound queue with its waiting push and non-waiting offer, the reassembly of chunked
// uploads, and the payloads of the install events that phone-started installs emit.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/channel.hpp"

namespace quorva::network::bridge::framing {

// Largest payload of one frame on the wire.
inline constexpr std::size_t kMaxFrameLen = 4 * 1024 * 1024;
// Largest plaintext one Noise transport message carries (65,535 minus the 16-byte tag).
inline constexpr std::size_t kMaxPlaintextLen = 65519;
// Parsed frames nest no deeper than this; deeper input would exhaust the stack of recursive JSON code.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct BridgeServerError {
  enum class Kind : std::uint8_t {
    io,
    frame_too_large,
    remote_closed,
    noise,
    no_psk_matched,
    qr_psk_consumed,
    peer_revoked,
    malformed_json,
    backend,
    engine_loading,
    too_many_paired_devices,
    not_your_request,
    model_swap_in_flight,
  };
  Kind kind = Kind::malformed_json;
  std::string text;          // io, noise and backend: shown; peer_revoked: the fingerprint, not shown
  std::uint64_t length = 0;  // frame_too_large

  static BridgeServerError io(std::string text) { return {Kind::io, std::move(text), 0}; }
  static BridgeServerError frame_too_large(std::uint64_t length) {
    return {Kind::frame_too_large, {}, length};
  }
  static BridgeServerError remote_closed() { return {Kind::remote_closed, {}, 0}; }
  static BridgeServerError noise(std::string text) { return {Kind::noise, std::move(text), 0}; }
  static BridgeServerError malformed_json() { return {Kind::malformed_json, {}, 0}; }
  static BridgeServerError backend(std::string text) { return {Kind::backend, std::move(text), 0}; }
  static BridgeServerError of(Kind kind) { return {kind, {}, 0}; }

  // "io: ...", "frame too large: 4194305", "malformed JSON frame", ...
  std::string display() const;
  // "io", "frame_too_large", ...
  std::string_view code() const;

  friend bool operator==(const BridgeServerError&, const BridgeServerError&) = default;
};

template <class T = void>
using Result = std::expected<T, BridgeServerError>;

// One session's queue of serialized JSON messages to the phone (capacity 64).
using OutboundSender = runtime::ChannelSender<std::string>;
using OutboundReceiver = runtime::ChannelReceiver<std::string>;
inline constexpr std::size_t kOutboundCapacity = 64;

// Parses one frame's JSON: UTF-8 only, nothing after the value, at most kMaxJsonDepth levels of nesting.
Result<nlohmann::json> parse_frame_json(std::string_view bytes);

// The envelope of a request: "type" (text, required) and "request_id" (text; absent and null mean none).
struct EnvelopeHeader {
  std::string type;
  std::optional<std::string> request_id;

  static Result<EnvelopeHeader> read(const nlohmann::json& frame);
};

// Compact text of a message for the phone. MalformedJson when it cannot be written (a text that is not
// UTF-8); FrameTooLarge with its length when it is longer than one Noise message can carry.
Result<std::string> serialize_frame(const nlohmann::json& value);

// Queues a reply, waiting while the queue is full. Backend "outbound channel closed" once the session ended.
// Nothing is queued when serialize_frame refuses the value.
boost::asio::awaitable<Result<>> push_json(OutboundSender outbound, nlohmann::json value);

// Queues a progress message only when a slot is free right now; otherwise the message is dropped and the
// error says why (Backend "outbound channel full" / "outbound channel closed", or serialize_frame's error).
Result<> offer_json(const OutboundSender& outbound, const nlohmann::json& value);

// For the broadcast forwarder: the bytes of a broadcast, or none when it is to be skipped. An oversized one
// is skipped with a warning; one that cannot be written is skipped silently.
std::optional<std::string> broadcast_bytes(const nlohmann::json& value);

// One chunked upload in progress.
struct PartialChunk {
  std::vector<std::optional<std::string>> parts;
  std::uint64_t total = 0;
};

// Reassembles "__chunk" parts into the frames they carry. One per session.
class ChunkAssembler {
 public:
  static constexpr std::uint64_t kMaxParts = 128;
  static constexpr std::size_t kMaxJoinedLen = 8 * 1024 * 1024;
  // A peer could otherwise make the desktop hold any number of half-finished uploads.
  static constexpr std::size_t kMaxSetsInProgress = 8;
  static constexpr std::size_t kMaxStoredBytes = 16 * 1024 * 1024;

  // The frame to dispatch (the plaintext itself unless it is a chunk part, else the decoded upload once its
  // last part arrived), none while parts are missing, or MalformedJson / FrameTooLarge.
  Result<std::optional<std::string>> accept(std::string_view plaintext);

  std::size_t sets_in_progress() const { return sets_.size(); }
  std::size_t stored_bytes() const { return stored_bytes_; }

 private:
  std::map<std::string, PartialChunk> sets_;
  std::size_t stored_bytes_ = 0;

  void drop(std::map<std::string, PartialChunk>::iterator it);
};

// The text itself when it is at most 200 bytes, else its longest prefix of whole UTF-8 characters that fits.
std::string excerpt_200(std::string_view text);

// Payload of "model_install:progress" and its image siblings; "stage" is left out when there is none.
struct LocalInstallProgress {
  std::string id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> stage;
  // A catalog install's row name ("model name · file name").
  std::optional<std::string> name = std::nullopt;

  nlohmann::ordered_json to_json() const;
};

// Payload of "model_install:failed" and its image siblings; the optional members are left out when absent.
struct LocalInstallFailed {
  std::string id;
  std::string reason;
  // A failed download's class, the server's wait and what the server said, in the window's words.
  std::optional<std::string> failure_class = std::nullopt;
  std::optional<std::uint32_t> retry_after_secs = std::nullopt;
  std::optional<std::string> cause = std::nullopt;
  // A catalog install's row name ("model name · file name").
  std::optional<std::string> name = std::nullopt;

  nlohmann::ordered_json to_json() const;
};

}  // namespace quorva::network::bridge::framing
