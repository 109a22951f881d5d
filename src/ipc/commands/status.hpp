#pragma once
// The Home page's live status: visibility of the status, counters and metrics snapshots, the phone
// round trip and the first-handshake banner.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::status {

// Adds this area's 6 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::status
