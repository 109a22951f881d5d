#pragma once
// The image catalog: search, model details, lookup by hash and installs from it.

#include <string_view>

#include "civitai/client.hpp"
#include "ipc/types.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::civitai {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::civitai";

// Whether a catalog file of this type may be installed as a LoRA (`is_lora`) or as a model: training data,
// configs and negative embeddings never; model files always; LoRA-like files for a LoRA, VAE files for a
// model; checkpoints for both.
bool civitai_file_kind_matches(std::string_view type, bool is_lora);

// The window's error for a catalog failure.
IpcError ipc_error_for(quorva::civitai::client::CivitaiError error);

// Adds this area's 5 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::civitai
