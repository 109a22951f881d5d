#pragma once
// The language-model library: model folders, the list, activation and loading, vision files, context
// length, sampling and launch overrides and the VRAM estimate.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models {

// Adds this area's 21 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models
