#pragma once
// The install queue: queueing a language model and pausing, resuming and cancelling installs.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::downloads {

// Adds this area's 6 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::downloads
