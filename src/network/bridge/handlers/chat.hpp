#pragma once
// Requests of chat generation: tokenizing, generating (also raw and resumed), cancelling and the context
// length.

namespace quorva::network::bridge::router {
class RouteList;
}

namespace quorva::network::bridge::handlers::chat {

// Adds this area's 6 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

}  // namespace quorva::network::bridge::handlers::chat
