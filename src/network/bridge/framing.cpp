/*
 * Turns JSON values into size-checked text for the outbound queue, and received text back into
 * checked JSON. Outgoing messages go through one serializer, whose refusal stops them before the
 * queue is touched; the senders differ in whether they wait for a slot. Incoming text passes a
 * nesting check before the parser sees it, and chunk parts are collected until their set is
 * complete. Failures travel as error values rather than exceptions. The assembler keeps a running
 * byte count that must match the parts held in its map.
 */
#include "network/bridge/framing.hpp"

#include <fmt/format.h>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"

namespace quorva::network::bridge::framing {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::framing";

// True when arrays and objects nest deeper than `limit` (brackets inside strings do not count).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // One pass with a counter instead of recursion, so the check itself cannot run out of stack on
  // hostile nesting. It does not match bracket kinds; malformed text is left for the parser to
  // refuse.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields exactly the next character, so an escaped quote does not end the
      // string and a doubled backslash does not shield the quote after it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th stops the scan.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

// The wording for people; code() gives the fixed identifier for the same kind. A new kind needs a
// case in both, or it falls through to the malformed JSON answer.
std::string BridgeServerError::display() const {
  switch (kind) {
    case Kind::io: return "io: " + text;
    case Kind::frame_too_large: return fmt::format("frame too large: {}", length);
    case Kind::remote_closed: return "remote closed before frame complete";
    case Kind::noise: return "noise transport: " + text;
    case Kind::no_psk_matched: return "handshake rejected: no PSK matched the initiator";
    case Kind::qr_psk_consumed: return "handshake rejected: QR PSK was already consumed by another peer";
    case Kind::peer_revoked: return "handshake rejected: peer is revoked";
    case Kind::malformed_json: return "malformed JSON frame";
    case Kind::backend: return "backend error: " + text;
    case Kind::engine_loading: return "engine still loading";
    case Kind::too_many_paired_devices: return "too many paired devices on this desktop";
    case Kind::not_your_request: return "request belongs to a different paired device";
    case Kind::model_swap_in_flight: return "model swap already in flight";
  }
  return "malformed JSON frame";
}

std::string_view BridgeServerError::code() const {
  switch (kind) {
    case Kind::io: return "io";
    case Kind::frame_too_large: return "frame_too_large";
    case Kind::remote_closed: return "remote_closed";
    case Kind::noise: return "noise";
    case Kind::no_psk_matched: return "no_psk_matched";
    case Kind::qr_psk_consumed: return "qr_psk_consumed";
    case Kind::peer_revoked: return "peer_revoked";
    case Kind::malformed_json: return "malformed_json";
    case Kind::backend: return "backend";
    case Kind::engine_loading: return "engine_loading";
    case Kind::too_many_paired_devices: return "too_many_paired_devices";
    case Kind::not_your_request: return "not_your_request";
    case Kind::model_swap_in_flight: return "model_swap_in_flight";
  }
  return "malformed_json";
}

Result<nlohmann::json> parse_frame_json(std::string_view bytes) {
  // Must run before the parse, because later recursive work on the value relies on its bounded
  // depth.
  if (nests_deeper_than(bytes, kMaxJsonDepth)) return std::unexpected(BridgeServerError::malformed_json());
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a syntax error comes back as a discarded value, which must not be
  // used as JSON.
  if (value.is_discarded()) return std::unexpected(BridgeServerError::malformed_json());
  return value;
}

Result<EnvelopeHeader> EnvelopeHeader::read(const nlohmann::json& frame) {
  if (!frame.is_object()) return std::unexpected(BridgeServerError::malformed_json());
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return std::unexpected(BridgeServerError::malformed_json());
  EnvelopeHeader header{type->get<std::string>(), std::nullopt};
  auto rid = frame.find("request_id");
  // An absent or null id leaves the header without one; an id of any other type than text refuses
  // the whole frame.
  if (rid != frame.end() && !rid->is_null()) {
    if (!rid->is_string()) return std::unexpected(BridgeServerError::malformed_json());
    header.request_id = rid->get<std::string>();
  }
  return header;
}

Result<std::string> serialize_frame(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 (a token cut inside a character, a file name from disk).
    return std::unexpected(BridgeServerError::malformed_json());
  }
  // The limit counts bytes of the serialized text, not characters: 65519 bytes pass, 65520 are
  // refused.
  if (text.size() > kMaxPlaintextLen) return std::unexpected(BridgeServerError::frame_too_large(text.size()));
  return text;
}

// Takes its arguments by value because the coroutine may be suspended on a full queue after the
// caller's own objects are gone.
boost::asio::awaitable<Result<>> push_json(OutboundSender outbound, nlohmann::json value) {
  auto bytes = serialize_frame(value);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto sent = co_await outbound.send(std::move(*bytes));
  if (!sent) co_return std::unexpected(BridgeServerError::backend("outbound channel closed"));
  co_return Result<>{};
}

Result<> offer_json(const OutboundSender& outbound, const nlohmann::json& value) {
  auto bytes = serialize_frame(value);
  if (!bytes) return std::unexpected(bytes.error());
  // Never suspends, so it can be called outside a coroutine; a full queue is reported as an error
  // and the message is not kept.
  auto sent = outbound.try_send(std::move(*bytes));
  if (!sent)
    return std::unexpected(BridgeServerError::backend(
        sent.error() == runtime::ChannelError::full ? "outbound channel full" : "outbound channel closed"));
  return {};
}

std::optional<std::string> broadcast_bytes(const nlohmann::json& value) {
  auto bytes = serialize_frame(value);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == BridgeServerError::Kind::frame_too_large) {
    // The type serves the log entry only; a value that is no object or has no text type is logged
    // as "-".
    auto type = value.is_object() ? value.find("type") : value.end();
    log::warn(
        kTarget, "bridge: broadcast too large for one frame; skipped",
        {{"bytes", bytes.error().length},
         {"type", type != value.end() && type->is_string() ? type->get<std::string>() : std::string("-")}});
  }
  return std::nullopt;
}

// Takes the set's stored parts off the byte count before erasing it, so the count keeps matching
// the map. The iterator is invalid afterwards.
void ChunkAssembler::drop(std::map<std::string, PartialChunk>::iterator it) {
  for (const auto& part : it->second.parts)
    if (part) stored_bytes_ -= part->size();
  sets_.erase(it);
}

// Parts may arrive in any order, and several uploads may be interleaved, told apart by chunk_id.
// Text that is not a chunk part is handed back unchanged, though it has been parsed once and so is
// known to be valid JSON.
Result<std::optional<std::string>> ChunkAssembler::accept(std::string_view plaintext) {
  auto parsed = parse_frame_json(plaintext);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& value = *parsed;
  auto type = value.is_object() ? value.find("type") : value.end();
  if (!value.is_object() || type == value.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "__chunk")
    return std::optional<std::string>(std::string(plaintext));

  auto chunk_id = value.find("chunk_id");
  if (chunk_id == value.end() || !chunk_id->is_string())
    return std::unexpected(BridgeServerError::malformed_json());
  auto index = value.find("index");
  // The parser stores non-negative integers as unsigned, so negative numbers and fractions are
  // refused here.
  if (index == value.end() || !index->is_number_unsigned())
    return std::unexpected(BridgeServerError::malformed_json());
  auto total = value.find("total");
  if (total == value.end() || !total->is_number_unsigned())
    return std::unexpected(BridgeServerError::malformed_json());
  auto data = value.find("data_b64");
  if (data == value.end() || !data->is_string()) return std::unexpected(BridgeServerError::malformed_json());

  std::uint64_t idx = index->get<std::uint64_t>();
  std::uint64_t count = total->get<std::uint64_t>();
  // Bounding the count first keeps the vector allocated below small, and the index test keeps the
  // access to parts within it.
  if (count == 0 || count > kMaxParts || idx >= count)
    return std::unexpected(BridgeServerError::malformed_json());

  const std::string& id = chunk_id->get_ref<const std::string&>();
  auto it = sets_.find(id);
  if (it == sets_.end()) {
    // Only a new id is refused at the limit; parts of sets already under way are still taken.
    if (sets_.size() >= kMaxSetsInProgress) return std::unexpected(BridgeServerError::malformed_json());
    it = sets_.emplace(id, PartialChunk{std::vector<std::optional<std::string>>(count), count}).first;
  } else if (it->second.total != count) {
    // A part that disagrees on the total discards the whole set, including the parts that arrived
    // earlier.
    drop(it);
    return std::unexpected(BridgeServerError::malformed_json());
  }

  const std::string& piece = data->get_ref<const std::string&>();
  auto& slot = it->second.parts[idx];
  // A repeated index replaces the earlier piece, so the old size comes off first: 1000 bytes
  // stored, a slot of 300 and a new piece of 200 give 900.
  std::size_t stored_after = stored_bytes_ - (slot ? slot->size() : 0) + piece.size();
  if (stored_after > kMaxStoredBytes)
    return std::unexpected(BridgeServerError::frame_too_large(stored_after));
  slot = piece;
  stored_bytes_ = stored_after;

  // An empty piece still counts as arrived, since the slot holds a value; only a slot never filled
  // keeps the set waiting.
  for (const auto& part : it->second.parts)
    if (!part) return std::optional<std::string>();

  // The set leaves the map whatever the outcome.
  std::vector<std::optional<std::string>> parts = std::move(it->second.parts);
  // The move above left the set's parts empty, so drop subtracts nothing here and the loop below
  // takes each size off exactly once.
  drop(it);
  for (const auto& part : parts) stored_bytes_ -= part->size();
  std::string joined;
  for (const auto& part : parts) {
    joined += *part;
    // Checked after each piece, so joining stops at the first one that crosses the limit.
    if (joined.size() > kMaxJoinedLen)
      return std::unexpected(BridgeServerError::frame_too_large(joined.size()));
  }
  // The pieces are decoded as one text, so a single piece need not end on a base64 group boundary.
  auto decoded = crypto::base64::decode(joined);
  if (!decoded) return std::unexpected(BridgeServerError::malformed_json());
  // Needed besides the joined limit: 8 MiB of base64 can decode to about 6 MiB, more than the 4
  // MiB a frame may have.
  if (decoded->size() > kMaxFrameLen)
    return std::unexpected(BridgeServerError::frame_too_large(decoded->size()));
  return std::optional<std::string>(std::string(decoded->begin(), decoded->end()));
}

std::string excerpt_200(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  if (text.size() <= kLimit) return std::string(text);
  // text[cut] is the first byte left out. If a two-byte character starts at byte 199, byte 200 is
  // a continuation byte, and the cut moves back to 199.
  std::size_t cut = kLimit;
  // Back up over continuation bytes so the cut falls between two characters.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The ordered JSON type writes the keys in the order they are set here.
nlohmann::ordered_json LocalInstallProgress::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["downloaded"] = downloaded;
  j["total"] = total;
  if (stage) j["stage"] = *stage;
  if (name) j["name"] = *name;
  return j;
}

nlohmann::ordered_json LocalInstallFailed::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["reason"] = reason;
  // Absent members get no key at all rather than null, so a reader has to test for the key's
  // presence.
  if (failure_class) j["failure_class"] = *failure_class;
  if (retry_after_secs) j["retry_after_secs"] = *retry_after_secs;
  if (cause) j["cause"] = *cause;
  if (name) j["name"] = *name;
  return j;
}

}  // namespace quorva::network::bridge::framing
