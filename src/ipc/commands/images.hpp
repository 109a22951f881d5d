#pragma once
// Image generation's models, LoRAs, runner, PhotoMaker and Flux companions, and their overrides.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images {

// Adds this area's 26 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images
