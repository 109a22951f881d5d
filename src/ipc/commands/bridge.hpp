#pragma once
// The phone link and pairing: start, stop, status, the pairing code and its confirmation.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::bridge {

// Adds this area's 7 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::bridge
