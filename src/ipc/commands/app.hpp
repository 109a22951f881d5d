#pragma once
// The application's own commands: its version, the confirmed quit and opening folders and links.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::app {

// Adds this area's 2 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::app
