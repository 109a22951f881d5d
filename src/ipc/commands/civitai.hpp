#pragma once
// The image catalog: search, model details, lookup by hash and installs from it.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::civitai {

// Adds this area's 5 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::civitai
