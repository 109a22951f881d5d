/*
 * Binds the chat request types to handlers that live with the runtime settings, where generate and
 * generate_raw share one handler and differ only in a flag.
 */
#include "network/bridge/handlers/chat.hpp"

#include "network/bridge/handlers/runtime_settings.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "network/bridge/handlers/runtime_settings/generate.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::chat {
namespace {

// A route's handler takes the request alone, so the flag is fixed in this wrapper; false selects
// the plain form and true, below, the raw one.
boost::asio::awaitable<framing::Result<>> generate(router::Request request) {
  co_return co_await runtime_settings::generate::handle_generate(request, false);
}

boost::asio::awaitable<framing::Result<>> generate_raw(router::Request request) {
  co_return co_await runtime_settings::generate::handle_generate(request, true);
}

}  // namespace

void add_routes(router::RouteList& routes) {
  routes.add("tokenize", &runtime_settings::handle_tokenize);
  routes.add("cancel", &runtime_settings::handle_cancel);
  routes.add("ctx_length_set", &runtime_settings::ctx_length::handle_ctx_length_set);
  routes.add("generate", &generate);
  routes.add("generate_raw", &generate_raw);
  routes.add("resume_generate", &runtime_settings::generate::handle_resume_generate);
}

}  // namespace quorva::network::bridge::handlers::chat
