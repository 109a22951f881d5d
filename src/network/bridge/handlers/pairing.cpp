#include "network/bridge/handlers/pairing.hpp"

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::pairing {

// A null handler is not built yet; until it is, the router treats its type as unknown.
void add_routes(router::RouteList& routes) {
  routes.add("device_info", nullptr);
  routes.add("pair_confirm", nullptr);
  routes.add("pair_abort", nullptr);
}

}  // namespace quorva::network::bridge::handlers::pairing
