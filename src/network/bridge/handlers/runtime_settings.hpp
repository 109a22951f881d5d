#pragma once
// The phone's runtime requests: stopping one of its generations ("cancel").

#include <boost/asio/awaitable.hpp>

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::runtime_settings {

// Raises the cancel flag of the session's generation under the request id; the stream stops at its next
// item. Sends nothing, in every case; reaches only generations started on the same connection.
boost::asio::awaitable<framing::Result<>> handle_cancel(router::Request request);

}  // namespace quorva::network::bridge::handlers::runtime_settings
