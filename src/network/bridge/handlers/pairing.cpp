/*
 * Settles a fresh pairing at the phone's request, either confirming it or tearing it down. Both
 * paths touch the context's unconfirmed slot, behind its lock, and the peer store, on the blocking
 * pool. Confirm locks the slot first and holds it to the end; abort changes the store first and
 * locks the slot only afterwards.
 */
#include "network/bridge/handlers/pairing.hpp"

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/capabilities.hpp"
#include "network/bridge/handlers/director.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/router.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::pairing {
namespace asio = boost::asio;

asio::awaitable<framing::Result<>> handle_pair_confirm(router::Request request) {
  if (!request.device_id) co_return framing::Result<>{};
  const std::string id = *request.device_id;
  auto slot = co_await request.context.unconfirmed_pairing_device->lock();
  if (*slot == id) slot->reset();
  const auto& context = request.context;
  // The captured references stay valid because request and id live in this coroutine's frame while
  // it waits.
  auto unmarked = co_await runtime::blocking([&] { return peer_store::clear_unconfirmed(context, id); });
  // A failed store write is only logged: the slot has been dealt with and the phone is still
  // answered ok.
  if (!unmarked)
    log::warn("quorva_desktop_lib::network::bridge::handlers::pairing",
              "failed to clear the unconfirmed mark of a confirmed peer", {{"error", unmarked.error().display()}});
  nlohmann::json payload = nlohmann::json::object();
  payload["device_id"] = id;
  auto replied =
      co_await framing::push_json(request.outbound, reply::ok(request.request_id, "pair_confirm_reply", payload));
  if (replied) co_await director::broadcast_director_status(request.context);
  co_return replied;
}

asio::awaitable<framing::Result<>> handle_pair_abort(router::Request request) {
  if (!request.device_id) co_return framing::Result<>{};
  const std::string id = *request.device_id;
  const auto& context = request.context;
  auto removed =
      co_await runtime::blocking([&] { return peer_store::remove_paired_peer_inner(context, id, true); });
  if (!removed) co_return removed;
  auto slot = co_await context.unconfirmed_pairing_device->lock();
  // The slot may hold another device by now, and that entry must stay.
  if (*slot == id) slot->reset();
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"fingerprint_mismatch"});
  co_return framing::Result<>{};
}

void add_routes(router::RouteList& routes) {
  routes.add("device_info", &capabilities::handle_device_info);
  routes.add("pair_confirm", &handle_pair_confirm);
  routes.add("pair_abort", &handle_pair_abort);
}

}  // namespace quorva::network::bridge::handlers::pairing
