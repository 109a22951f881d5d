/*
 * Handles a phone's request to switch the active model, from the check of its frame to the
 * announcement of the switch. The id is validated first, then the switch runs on a context taken
 * from the shared state, and a failure at either stage goes back as one short reason word. On
 * success the asking phone's reply is queued before the switch is announced.
 */
#include "network/bridge/handlers/models.hpp"

#include "network/bridge/handlers/reply.hpp"
#include "operations/models/activation.hpp"

namespace quorva::network::bridge::handlers::models {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The phones' words for a failed switch.
std::string_view phone_reason(operations::models::SwitchError error) {
  using operations::models::SwitchError;
  switch (error) {
    case SwitchError::not_found: return "model_not_found";
    case SwitchError::busy: return "model_swap_in_flight";
    case SwitchError::cancelled: return "cancelled";
    // These four kinds reach the phone as one reason, so it cannot tell a server that did not
    // start from a model that did not load.
    case SwitchError::spawn_failed:
    case SwitchError::unservable:
    case SwitchError::load_failed:
    case SwitchError::no_state: return "model_load_failed";
    case SwitchError::timed_out: return "model_load_timeout";
  }
  return "model_load_failed";
}

}  // namespace

asio::awaitable<framing::Result<>> handle_set_active_model(router::Request request) {
  namespace op = operations::models;
  const auto& context = request.context;
  const auto& rid = request.request_id;
  // Capturing by reference holds across the awaits because request and rid live in this
  // coroutine's frame.
  auto refuse = [&](std::string_view reason) {
    return framing::push_json(request.outbound, reply::err_reason(rid, "set_active_model_error", reason));
  };

  const auto it = request.frame.find("id");
  if (it == request.frame.end() || !it->is_string()) co_return co_await refuse("invalid_input");
  const std::string id = it->get<std::string>();
  if (!valid_model_id(id)) co_return co_await refuse("invalid_input");

  auto state = context.state.lock();
  if (!state) co_return co_await refuse(phone_reason(op::SwitchError::no_state));
  const auto operation = state->models_context();
  // Drops the strong reference before the long await, so a running switch does not by itself keep
  // the state alive.
  state.reset();
  op::SetActive ask{.id = id, .door = op::Door::phone, .window = nullptr, .request_id = rid};
  auto switched = co_await op::set_active_model(operation, ask);
  if (!switched) co_return co_await refuse(phone_reason(switched.error().kind));

  json payload = json::object();
  payload["id"] = id;
  auto frame = reply::ok(rid, "set_active_model_reply", std::move(payload));
  auto replied = co_await framing::push_json(request.outbound, std::move(frame));
  if (!replied) co_return replied;
  co_await op::announce(operation, ask);
  co_return framing::Result<>{};
}

}  // namespace quorva::network::bridge::handlers::models
