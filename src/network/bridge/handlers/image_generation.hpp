#pragma once
// Requests of image jobs: generating, following and cancelling.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::image_generation {

// Adds this area's 4 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::image_generation
