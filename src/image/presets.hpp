#pragma once
// Completing a generation request for its model: the catalog's recommendation, the family preset
// (image::family_presets), the user's saved defaults, then the Stable Diffusion 1.x size clamp; none of the
// steps overwrites a value the caller gave, and the effective defaults the listings show.
//
// Settings come from the caller's live copy: the download folders locate the model files; the chain reads the
// sidecars beside the selected model's file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "image/format.hpp"
#include "image/image_backend_error.hpp"
#include "image/selected_model.hpp"
#include "image/state/types.hpp"

namespace quorva::image::presets {

// A catalog sampler or scheduler in its canonical name, when it names one the runner accepts: trimmed, ASCII
// lower case, spaces removed ("DPM++ 2M" is "dpm++2m", "Euler a" is "euler_a").
std::optional<std::string> canonical_sampler(std::string_view catalog_text);
std::optional<std::string> canonical_scheduler(std::string_view catalog_text);

// These read the sidecars beside the selected model's file.
state::ImageGenerationRequest apply_civitai_recommended(state::ImageGenerationRequest request,
                                                        const SelectedModel& model);
state::ImageGenerationRequest apply_user_defaults(state::ImageGenerationRequest request, const SelectedModel& model);
// Width and height at most 512 for a Stable Diffusion 1.x model.
state::ImageGenerationRequest clamp_sd15_size(state::ImageGenerationRequest request, const SelectedModel& model);
// The whole chain after selection: recommendation, family preset, user defaults, clamp.
state::ImageGenerationRequest complete_request(state::ImageGenerationRequest request, const SelectedModel& model);
state::ImageGenerationDefaults defaults_for_selected_model(const SelectedModel& model);

std::optional<std::string> active_image_model_id_from_settings(const config::DesktopSettings& settings);
// The selection among the installed models: image/model_selection.hpp.

}  // namespace quorva::image::presets
