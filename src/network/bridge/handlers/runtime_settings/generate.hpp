#pragma once
// The phone's chat requests: "generate" and "generate_raw" start a stream task, "resume_generate" sends
// again what a generation has produced so far.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "network/bridge/router.hpp"
#include "network/job_records.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::runtime_settings::generate";
// Makes sure a model is chosen and served, parses the request and starts its stream task; sends a frame
// only when it refuses. MalformedJson (nothing sent) without a request id.
boost::asio::awaitable<framing::Result<>> handle_generate(router::Request request, bool raw);

// Sends the buffered tokens of this device's generation from "cursor" on, then "done" or the error once it
// has ended. "replay_not_available" when there is none, "not_your_request" when only another device has a
// generation under that id.
boost::asio::awaitable<framing::Result<>> handle_resume_generate(router::Request request);

// Streams of other devices still running (an entry is skipped only when its owner and `device_id` are both
// set and equal).
std::uint32_t queue_depth(const job_records::GenerateReplays& replays, const std::optional<std::string>& device_id);

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate
