#pragma once
// Which installed model a generation runs on, and the effective defaults of the active one.

#include <expected>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "image/image_backend_error.hpp"
#include "image/selected_model.hpp"
#include "image/state/types.hpp"

namespace quorva::image::presets {

// The request's model, else the active one (a stale active id falls back to the only installed model), else
// the only installed model; otherwise model_not_found.
std::expected<SelectedModel, ImageBackendError> select_model_with_active(
    const config::DownloadPaths& paths, const state::ImageGenerationRequest& request,
    const std::optional<std::string>& active_id);
// The active model's effective defaults; the base defaults when no model can be selected.
state::ImageGenerationDefaults active_generation_defaults(const config::DownloadPaths& paths,
                                                          const std::optional<std::string>& active_id);

}  // namespace quorva::image::presets
