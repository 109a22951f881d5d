/*
 * Carries one request from raw bytes to its handler. The areas register their routes once into a
 * table built on first use; each dispatch then parses the frame, reads its envelope, searches the
 * table, applies the attestation gate and awaits the handler found. A failed parse or envelope
 * ends the dispatch with an error result before any lookup.
 */
#include "network/bridge/router.hpp"

#include <stdexcept>
#include <string>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/capabilities.hpp"
#include "network/bridge/handlers/chat.hpp"
#include "network/bridge/handlers/director.hpp"
#include "network/bridge/handlers/image_generation.hpp"
#include "network/bridge/handlers/images.hpp"
#include "network/bridge/handlers/models.hpp"
#include "network/bridge/handlers/pairing.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::router {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::router";

// Order matters twice: the first route of a type wins at dispatch, and an alias can only name a
// type added before it.
std::vector<Route> assemble() {
  RouteList routes;
  handlers::pairing::add_routes(routes);
  handlers::models::add_routes(routes);
  handlers::images::add_routes(routes);
  handlers::image_generation::add_routes(routes);
  handlers::chat::add_routes(routes);
  handlers::director::add_routes(routes);
  return std::move(routes).take();
}

}  // namespace

void RouteList::add(std::string_view type, Handler handler) {
  // Only the view is stored, so the text behind `type` must outlive the table; string literals do.
  routes_.push_back(Route{type, handler});
}

void RouteList::alias(std::string_view type, std::string_view of) {
  for (const Route& route : routes_) {
    if (route.type == of) {
      // This push may reallocate the vector being walked, so the loop must end here; the handler
      // is copied into the new Route beforehand.
      routes_.push_back(Route{type, route.handler});
      return;
    }
  }
  throw std::logic_error("route alias `" + std::string(type) + "` names `" + std::string(of) +
                         "`, which is not registered before it");
}

std::span<const Route> dispatch_table() {
  // Built once, even under concurrent first calls, and never changed afterwards, so the returned
  // span stays valid while the program runs.
  static const std::vector<Route> table = assemble();
  return table;
}

boost::asio::awaitable<framing::Result<>> dispatch_frame(std::string_view bytes,
                                                         const BridgeRuntimeContext& context,
                                                         const SessionCancelFlags& cancel_flags,
                                                         const framing::OutboundSender& outbound,
                                                         const std::optional<std::string>& device_id) {
  co_return co_await dispatch_frame_with(dispatch_table(), bytes, context, cancel_flags, outbound, device_id);
}

boost::asio::awaitable<framing::Result<>> dispatch_frame_with(std::span<const Route> table,
                                                              std::string_view bytes,
                                                              const BridgeRuntimeContext& context,
                                                              const SessionCancelFlags& cancel_flags,
                                                              const framing::OutboundSender& outbound,
                                                              const std::optional<std::string>& device_id) {
  auto frame = framing::parse_frame_json(bytes);
  if (!frame) co_return std::unexpected(frame.error());
  auto header = framing::EnvelopeHeader::read(*frame);
  if (!header) co_return std::unexpected(header.error());
  log::info(kTarget, "bridge: frame received",
            {{"ty", header->type}, {"rid", header->request_id ? *header->request_id : std::string("-")}});

  Handler handler = nullptr;
  for (const Route& route : table) {
    if (route.type == header->type) {
      // Stopping at the first match means a route with a null handler also hides any later route
      // of the same type.
      handler = route.handler;
      break;
    }
  }
  if (!handler) {
    log::info(kTarget, "bridge: ignoring unknown frame type", {{"ty", header->type}});
    // Returns success, so the caller cannot tell an ignored type from a handled one.
    co_return framing::Result<>{};
  }
  // A null requirement flag means attestation is not required, while a null session flag counts as
  // not attested. The gate comes after the lookup, so an unknown type is ignored even in an
  // unattested session instead of being answered with an error.
  if (context.require_attested_clients && context.require_attested_clients->load() &&
      !(context.session_attested && context.session_attested->load()) &&
      !handlers::capabilities::open_before_attestation(header->type)) {
    log::info(kTarget, "bridge: request refused before an attested device_info", {{"ty", header->type}});
    co_return co_await framing::push_json(outbound,
                                          handlers::reply::err_message(header->request_id, "attestation_required"));
  }
  // The Request refers to `frame` and `header`, which live in this coroutine; awaiting the handler
  // here keeps them alive until it finishes.
  co_return co_await handler(Request{*frame, header->request_id, context, cancel_flags, outbound, device_id});
}

}  // namespace quorva::network::bridge::router
