#include "network/bridge/handlers/image_generate/delivery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>

#include "crypto/base64.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_generate {

namespace asio = boost::asio;
using nlohmann::json;

// A phone that stops reading must not hold the caller (and the image lock behind it) for ever.
asio::awaitable<framing::Result<>> push_json_within(const framing::OutboundSender& outbound, json frame,
                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (framing::push_json(outbound, std::move(frame)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(framing::BridgeServerError::backend("outbound push timed out"));
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<framing::Result<>> push_generated_image_frames(framing::OutboundSender outbound,
                                                               std::optional<std::string> request_id,
                                                               std::string image_id, std::string mime_type,
                                                               job_records::ImageBytes bytes,
                                                               std::chrono::milliseconds push_limit) {
  const std::span<const std::uint8_t> all =
      bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
  const std::size_t total_chunks = (all.size() + kChunkBytes - 1) / kChunkBytes;
  for (std::size_t index = 0; index < total_chunks; ++index) {
    const auto part = all.subspan(index * kChunkBytes, std::min(kChunkBytes, all.size() - index * kChunkBytes));
    json payload = {{"image_id", image_id},
                    {"mime_type", mime_type},
                    {"index", index},
                    {"total_chunks", total_chunks},
                    {"data_b64", crypto::base64::encode(part)}};
    auto frame = reply::ok(request_id, "image_generated_chunk", std::move(payload));
    if (auto pushed = co_await push_json_within(outbound, std::move(frame), push_limit); !pushed) co_return pushed;
  }
  json done = {{"image_id", image_id}, {"mime_type", mime_type}, {"bytes", all.size()}};
  co_return co_await push_json_within(outbound, reply::ok(request_id, "image_generated_done", std::move(done)),
                                      push_limit);
}

}  // namespace quorva::network::bridge::handlers::image_generate
