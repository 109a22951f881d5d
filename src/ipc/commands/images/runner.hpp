#pragma once
// The window's runner commands: the runner's status, and the install kept for older pages, which installs
// nothing (the program ships the runner) and reports the status as "image_runner_install:done".

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::runner {

// Adds image_runner_status (29) and install_image_runner (31).
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::runner
