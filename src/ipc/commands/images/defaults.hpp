#pragma once
// One image model's own generation defaults, stored in its defaults sidecar after they are brought into
// the runner's ranges; null removes them.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::defaults {

// Adds set_image_model_defaults.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::defaults
