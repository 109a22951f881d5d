#include "network/bridge/handlers/chat.hpp"

#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::chat {

// A null handler is not built yet; until it is, the router treats its type as unknown.
void add_routes(router::RouteList& routes) {
  routes.add("tokenize", nullptr);
  routes.add("cancel", nullptr);
  routes.add("ctx_length_set", nullptr);
  routes.add("generate", nullptr);
  routes.add("generate_raw", nullptr);
  routes.add("resume_generate", nullptr);
}

}  // namespace quorva::network::bridge::handlers::chat
