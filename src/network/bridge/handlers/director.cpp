#include "network/bridge/handlers/director.hpp"

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::director {

// A null handler is not built yet; until it is, the router treats its type as unknown.
void add_routes(router::RouteList& routes) {
  routes.add("director_settings_get", nullptr);
  routes.add("director_settings_set", nullptr);
}

}  // namespace quorva::network::bridge::handlers::director
