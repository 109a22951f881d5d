#include "network/bridge/handlers/models.hpp"

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::models {

// A null handler is not built yet; until it is, the router treats its type as unknown.
void add_routes(router::RouteList& routes) {
  routes.add("list_models", nullptr);
  routes.add("list_curated_llm_models", nullptr);
  routes.add("install_model", nullptr);
  routes.add("set_active_model", nullptr);
  routes.add("delete_model", nullptr);
}

}  // namespace quorva::network::bridge::handlers::models
