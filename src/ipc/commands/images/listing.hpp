#pragma once
// The image side read without changing it: installed models and LoRAs, one LoRA's catalog metadata, the
// curated download list, and how each installed model fits into the GPU beside the loaded language model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/vram_budget.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::images::listing {

struct ImageModelFitEntry {
  std::string id;
  image::vram_budget::ImageModelFit fit;  // its keys follow "id" in the same object
};

struct ImageModelsFitReport {
  std::vector<ImageModelFitEntry> models;
  std::optional<std::uint64_t> total_vram_mib;  // null when the GPU query gave no number
  std::uint64_t active_llm_footprint_mib = 0;
  std::optional<std::string> active_llm_name;  // left out when absent
  bool gpu_active = false;
  std::string to_json() const;
};

// Adds list_image_models, list_image_models_fit, list_image_loras, get_lora_sidecar and
// list_curated_image_models.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::listing
