#pragma once
// Requests of the pairing exchange and the phone's own description: "device_info" (capabilities),
// "pair_confirm" and "pair_abort". Both pairing frames act on the session's device id alone.

#include <boost/asio/awaitable.hpp>

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::pairing {

// Adds this area's 3 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

// Clears the unconfirmed slot when it holds this device, answers "pair_confirm_reply" and, once that is
// queued, announces the director status; the slot stays locked throughout. Nothing without a device id.
boost::asio::awaitable<framing::Result<>> handle_pair_confirm(router::Request request);

// Unpairs and revokes the sending device, clears the unconfirmed slot when it holds it and tells the window
// "pairing:failed" ("fingerprint_mismatch"). Sends the phone nothing. A store failure is returned before
// the slot or the window are touched.
boost::asio::awaitable<framing::Result<>> handle_pair_abort(router::Request request);

}  // namespace quorva::network::bridge::handlers::pairing
