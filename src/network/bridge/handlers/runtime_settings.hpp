#pragma once
// The phone's runtime requests: stopping one of its generations ("cancel") and the token estimate
// ("tokenize"); the context length is in runtime_settings/ctx_length.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::runtime_settings {

// Raises the cancel flag of the session's generation under the request id; the stream stops at its next
// item. Sends nothing, in every case; reaches only generations started on the same connection.
boost::asio::awaitable<framing::Result<>> handle_cancel(router::Request request);

// "tokenize_reply" with the byte length of "text" divided by 4, rounded up; the model is not asked.
boost::asio::awaitable<framing::Result<>> handle_tokenize(router::Request request);

// The estimate itself.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace quorva::network::bridge::handlers::runtime_settings
