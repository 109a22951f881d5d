#pragma once
// The PhotoMaker v1 weights from the window: their status for the active image model, a foreground install
// reported through "photomaker_install:*" events, and their removal.

#include <string>

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::photomaker {

struct PhotoMakerStatus {
  bool installed = false;
  bool supported = false;
  bool active_family_sdxl = false;
  std::string to_json() const;
};

// Adds photomaker_status, install_photomaker_v1 and uninstall_photomaker_v1.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::photomaker
