#include "ipc/commands/bridge.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::bridge {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(71, "start_bridge", state);
  list.unbuilt(72, "stop_bridge", state);
  list.unbuilt(73, "bridge_status", state);
  list.unbuilt(74, "generate_pairing_qr", state);
  list.unbuilt(75, "cancel_pairing", state);
  list.unbuilt(76, "confirm_pairing", state, text("deviceId"), text("initiatorMessageB64"));
  list.unbuilt(77, "abort_pairing", state, text("deviceId"));
}

}  // namespace quorva::ipc::commands::bridge
