#pragma once
// The PhotoMaker v1 weights from the window: their status for the active image model, a foreground install
// reported through "photomaker_install:*" events, and their removal.

#include <string>

#include "image/image_backend_error.hpp"
#include "ipc/types.hpp"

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

// The window's answer to a failed install: backend_unreachable for the network, io_error for the rest.
IpcError::Kind install_error_kind(const image::ImageBackendError& error);

// Adds photomaker_status, install_photomaker_v1 and uninstall_photomaker_v1.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::photomaker
