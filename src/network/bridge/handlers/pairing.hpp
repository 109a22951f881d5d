#pragma once
// Requests of the pairing exchange and the phone's own description.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::pairing {

// Adds this area's 3 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::pairing
