#pragma once
// Requests about image generation's models, LoRAs, runner, PhotoMaker, Flux companions and the image
// catalog.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::images {

// Adds this area's 25 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::images
