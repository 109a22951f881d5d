#pragma once
// The push of the director status to the phones, made whenever the active model changes. The bridge
// handlers plug their operation in; until they do, a push does nothing.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "network/bridge_runtime_context.hpp"

namespace quorva::network::director_status {

using Hook = std::function<boost::asio::awaitable<void>(BridgeRuntimeContext)>;

void set_hook(Hook hook);

// Runs the hook, if any; its failure is logged and goes no further.
boost::asio::awaitable<void> broadcast(BridgeRuntimeContext context);

}  // namespace quorva::network::director_status
