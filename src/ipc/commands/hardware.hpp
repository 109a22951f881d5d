#pragma once
// What the host offers: system capabilities, model fit, the curated list for this host, the VRAM probe and
// the hardware choice.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::hardware {

// Adds this area's 5 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::hardware
