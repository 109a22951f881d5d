#pragma once
// Requests about the desktop's language models: the list, the curated list, installs, activation and
// removal.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::models {

// Adds this area's 5 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::models
