#include "network/bridge/handlers/image_generate/delivery.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <span>

#include "crypto/base64.hpp"
#include "crypto/noise.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_generate::delivery {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

framing::Result<> push_result(const std::expected<void, runtime::ChannelError>& sent) {
  if (sent) return {};
  if (sent.error() == runtime::ChannelError::timed_out)
    return std::unexpected(framing::BridgeServerError::backend("outbound push timed out"));
  return std::unexpected(framing::BridgeServerError::backend("outbound channel closed"));
}

// A phone that stops reading must not hold the caller (and the image lock behind it) for ever. A timed send,
// not a race with a timer: a frame the writer took as the time ran out counts as sent.
asio::awaitable<framing::Result<>> push_text_within(const framing::OutboundSender& outbound, std::string text,
                                                    std::chrono::milliseconds limit) {
  co_return push_result(co_await outbound.send_until(std::move(text), std::chrono::steady_clock::now() + limit));
}

// Waits at most `limit` until the session's writer has written out everything queued and waits for more.
asio::awaitable<framing::Result<>> caught_up_within(const framing::OutboundSender& outbound,
                                                    std::chrono::milliseconds limit) {
  co_return push_result(co_await outbound.wait_caught_up_until(std::chrono::steady_clock::now() + limit));
}

}  // namespace

asio::awaitable<framing::Result<>> push_json_within(const framing::OutboundSender& outbound, json frame,
                                                    std::chrono::milliseconds limit) {
  auto text = framing::serialize_frame(frame);
  if (!text) co_return std::unexpected(text.error());
  co_return co_await push_text_within(outbound, std::move(*text), limit);
}

namespace {

// Base64 is made in pieces of this many bytes (a multiple of 3, so the pieces join into the text of the
// whole), which keeps the encoder's own copy small.
constexpr std::size_t kBase64Piece = 3 * 1024;

// The text of one chunk frame, as serialize_frame would write it ("data_b64" sorts before every other key),
// made at its final size with room for the tag the session's writer seals it with, so neither this nor the
// writer copies it again.
framing::Result<std::string> chunk_text(const std::optional<std::string>& request_id, const std::string& image_id,
                                        const std::string& mime_type, std::size_t index, std::size_t total_chunks,
                                        std::span<const std::uint8_t> part) {
  json rest = {{"image_id", image_id}, {"mime_type", mime_type}, {"index", index}, {"total_chunks", total_chunks}};
  auto tail = framing::serialize_frame(reply::ok(request_id, "image_generated_chunk", std::move(rest)));
  if (!tail) return std::unexpected(tail.error());
  constexpr std::string_view kHead = R"({"data_b64":")";
  const std::size_t size = kHead.size() + crypto::base64::encoded_length(part.size()) + 2 + (tail->size() - 1);
  if (size > framing::kMaxPlaintextLen) return std::unexpected(framing::BridgeServerError::frame_too_large(size));
  std::string text;
  text.reserve(size + crypto::noise::kTagLen);
  text += kHead;
  for (std::size_t at = 0; at < part.size(); at += kBase64Piece)
    text += crypto::base64::encode(part.subspan(at, std::min(kBase64Piece, part.size() - at)));
  text += "\",";
  text.append(*tail, 1);
  return text;
}

}  // namespace

asio::awaitable<framing::Result<>> push_generated_image_frames(framing::OutboundSender outbound,
                                                               std::optional<std::string> request_id,
                                                               std::string image_id, std::string mime_type,
                                                               job_records::ImageBytes bytes,
                                                               std::chrono::milliseconds push_limit) {
  const std::span<const std::uint8_t> all =
      bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
  const std::size_t total_chunks = (all.size() + kChunkBytes - 1) / kChunkBytes;
  for (std::size_t index = 0; index < total_chunks; ++index) {
    // Paced by the writer: a chunk after the first is made only once the writer has written out (and freed)
    // what was queued before it, so the heap holds one chunk of the image at a time, however many the
    // queue could take.
    if (index > 0)
      if (auto caught_up = co_await caught_up_within(outbound, push_limit); !caught_up) co_return caught_up;
    const auto part = all.subspan(index * kChunkBytes, std::min(kChunkBytes, all.size() - index * kChunkBytes));
    auto text = chunk_text(request_id, image_id, mime_type, index, total_chunks, part);
    if (!text) co_return std::unexpected(text.error());
    if (auto pushed = co_await push_text_within(outbound, std::move(*text), push_limit); !pushed) co_return pushed;
  }
  json done = {{"image_id", image_id}, {"mime_type", mime_type}, {"bytes", all.size()}};
  co_return co_await push_json_within(outbound, reply::ok(request_id, "image_generated_done", std::move(done)),
                                      push_limit);
}

}  // namespace quorva::network::bridge::handlers::image_generate::delivery
