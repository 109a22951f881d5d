/*
 * Binds the phone link and pairing commands to the functions in diagnostics and pairing that do
 * the work, and lists the area's window events. The bodies keep no state of their own: the three
 * bridge commands await a result and answer with its to_json, while the pairing ones return the
 * pairing function's own result.
 */
#include "ipc/commands/bridge.hpp"

#include "ipc/command_list.hpp"
#include "ipc/commands/diagnostics.hpp"
#include "ipc/commands/pairing.hpp"
#include "network/events.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::bridge {
namespace {
namespace asio = boost::asio;
using StatePtr = std::shared_ptr<state::AppState>;
}  // namespace

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  // The by-value s lives in the coroutine's frame and keeps the state alive while *s is in use.
  list.task(71, "start_bridge", [](StatePtr s) -> asio::awaitable<Outcome> {
    co_return (co_await diagnostics::start_bridge(*s)).to_json();
  }, state);
  list.task(72, "stop_bridge", [](StatePtr s) -> asio::awaitable<Outcome> {
    co_return (co_await diagnostics::stop_bridge(*s)).to_json();
  }, state);
  list.task(73, "bridge_status", [](StatePtr s) -> asio::awaitable<Outcome> {
    co_return (co_await diagnostics::bridge_status_snapshot(*s)).to_json();
  }, state);
  list.task(74, "generate_pairing_qr", [](StatePtr s) { return pairing::generate_pairing_qr(*s); }, state);
  list.task(75, "cancel_pairing", [](StatePtr s) { return pairing::cancel_pairing(*s); }, state);
  // Specs match the body's parameters by position: deviceId goes to id, initiatorMessageB64 to
  // message. Both are texts, so a swap would still compile.
  list.task(76, "confirm_pairing",
            [](StatePtr s, std::string id, std::string message) {
              return pairing::confirm_pairing(*s, std::move(id), std::move(message));
            },
            state, text("deviceId"), text("initiatorMessageB64"));
  list.task(77, "abort_pairing",
            [](StatePtr s, std::string id) { return pairing::abort_pairing(*s, std::move(id)); }, state,
            text("deviceId"));

  namespace events = network::events;
  // An event that another area lists too makes checked_events throw.
  list.event(events::kBridgeStatusChanged);
  list.event(events::kPairingWaiting);
  list.event(events::kPairingHandshakeStarted);
  list.event(events::kPairingFingerprintReady);
  list.event(events::kPairingDisplayNameReady);
  list.event(events::kPairingDone);
  list.event(events::kPairingFailed);
  list.event(events::kPairingRevokedPeerBlocked);
}

}  // namespace quorva::ipc::commands::bridge
