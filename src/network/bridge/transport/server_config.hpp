#pragma once
// What every connection of one bridge server shares: the limits, the request dispatcher and the registry of
// open sessions.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "network/bridge/transport/session_registry.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/endpoints.hpp"

namespace quorva::network::bridge::transport {

// How a session hands one complete request to the handlers: the router in production.
using Dispatcher = std::function<boost::asio::awaitable<framing::Result<>>(
    std::string_view bytes, const BridgeRuntimeContext& context,
    const router::SessionCancelFlags& cancel_flags, const framing::OutboundSender& outbound,
    const std::optional<std::string>& device_id)>;

struct ServerConfig {
  Endpoints endpoints{};
  Dispatcher dispatch;                        // empty: router::dispatch_frame
  std::shared_ptr<SessionRegistry> sessions;  // empty: the server makes its own
};

}  // namespace quorva::network::bridge::transport
