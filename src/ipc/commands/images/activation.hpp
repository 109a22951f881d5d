#pragma once
// The window's door to choosing the active image model (or none) and the active LoRAs
// (operations::image_settings). Both save the settings and tell the phones before answering; choosing a model
// also starts the warm-up of the resident image server, whose outcome reaches the window and the phones as
// events, never the command's answer. A model that is not installed answers invalid_input; a settings save
// that fails answers io_error and nothing further happens (the live settings keep the change, as every
// settings writer leaves them).

#include <vector>

#include "config/image_lora_binding.hpp"
#include "storage/json.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::activation {

// The bindings as the window and phones receive them: [{"id", "weight"}, ...].
nlohmann::json bindings_json(const std::vector<config::ImageLoraBinding>& loras);

// Adds set_active_image_model and set_active_loras.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::activation
