#pragma once
// The installed image models and LoRAs as the window and phones see them, and the rules that keep requests
// and saved settings consistent with what is installed. Nothing is cached: every call lists the folders and
// reads the sidecars afresh. Settings (download folders, the active model and LoRAs) come from the caller's
// live copy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "image/image_backend_error.hpp"
#include "image/state/types.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::catalog {

// Files that sit in the models folder without being models: the Flux companion files and VAE files.
bool is_companion_file_name(std::string_view file_name);

std::vector<state::ImageModelInfo> list_image_models(const config::DownloadPaths& paths,
                                                     const std::optional<std::string>& active_id);
std::vector<state::ImageModelInfo> list_image_models(const config::DesktopSettings& settings);
std::vector<state::LoraInfo> list_loras(const config::DownloadPaths& paths,
                                        const std::vector<config::ImageLoraBinding>& active_loras);
std::vector<state::LoraInfo> list_loras(const config::DesktopSettings& settings);

// invalid_input (prompt, sizes, steps, cfg, LoRA count or weight), model_not_found, lora_not_found; checked
// in that order.
std::expected<void, ImageBackendError> validate_generation_request(const config::DesktopSettings& settings,
                                                                   const state::ImageGenerationRequest& request);

// The bindings whose LoRA fits the model's base (a LoRA that is not installed is kept).
std::vector<config::ImageLoraBinding> prune_active_loras_for_model(const config::DesktopSettings& settings,
                                                                   std::vector<config::ImageLoraBinding> bindings,
                                                                   const std::optional<std::string>& model_id);

// What is stored when the user saves a model's defaults: sampler and scheduler checked against the runner's
// names, sizes brought into range and onto multiples of 8, steps and cfg clamped.
std::expected<state::ImageGenerationDefaults, ImageBackendError> normalize_user_defaults_for_model(
    const config::DownloadPaths& paths, std::string_view model_id, state::ImageGenerationDefaults defaults);

}  // namespace quorva::image::catalog
