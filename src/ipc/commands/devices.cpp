#include "ipc/commands/devices.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::devices {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(11, "list_paired_devices", state);
  list.unbuilt(12, "remove_paired_device", state, text("id"));
  list.unbuilt(13, "rename_paired_peer", state, text("deviceId"), text("newName"));
  list.unbuilt(14, "reset_paired_devices", state);
  list.unbuilt(15, "list_revoked_peers", state);
  list.unbuilt(16, "unrevoke_peer", state, text("fingerprint"));
}

}  // namespace quorva::ipc::commands::devices
