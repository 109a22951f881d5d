#pragma once
// The model hub as the Discover page browses it: search, trending, files, README and owner avatars.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::hub {

// Adds this area's 6 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::hub
