#pragma once
// A finished image to the phone: chunk frames of at most kChunkBytes raw bytes in standard Base64, then one
// done frame with the total size.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "network/bridge/framing.hpp"
#include "network/job_records.hpp"

namespace quorva::network::bridge::handlers::image_generate::delivery {

inline constexpr std::size_t kChunkBytes = 24576;

// push_json that waits at most `limit` for room in the queue (then Backend "outbound push timed out").
boost::asio::awaitable<framing::Result<>> push_json_within(const framing::OutboundSender& outbound,
                                                           nlohmann::json frame, std::chrono::milliseconds limit);

// Pushes the chunks in order and the done frame last. A chunk after the first is made and queued only once
// the session's writer has written out what was queued before it; each wait, for the writer or for room in
// the queue, lasts at most `push_limit`. The first push that fails or runs out of time ends the delivery
// with its error (a time-out is Backend "outbound push timed out"); nothing after it is sent.
boost::asio::awaitable<framing::Result<>> push_generated_image_frames(framing::OutboundSender outbound,
                                                                      std::optional<std::string> request_id,
                                                                      std::string image_id, std::string mime_type,
                                                                      job_records::ImageBytes bytes,
                                                                      std::chrono::milliseconds push_limit);

}  // namespace quorva::network::bridge::handlers::image_generate::delivery
