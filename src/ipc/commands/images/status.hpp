#pragma once
// What the image engine can do for the active model, and its short form.

#include <string>

#include "image/state/types.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::status {

// {"engine_available", "supported_model_kinds", "supports_lora"} of the capability record.
std::string backend_status_json(const image::state::ImageBackendCapabilities& capabilities);

// Adds image_backend_status and image_backend_capabilities.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::status
