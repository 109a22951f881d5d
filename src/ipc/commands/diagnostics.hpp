#pragma once
// The Diagnostics page: disk space, the pre-flight record and the diagnostics reports.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::diagnostics {

// Adds this area's 4 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::diagnostics
