#pragma once
// Requests for the director's settings.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::director {

// Adds this area's 2 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::director
