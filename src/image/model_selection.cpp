#include "image/model_selection.hpp"

#include <utility>

#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/format.hpp"
#include "image/presets.hpp"

namespace quorva::image::presets {

std::expected<SelectedModel, ImageBackendError> select_model_with_active(
    const config::DownloadPaths& paths, const state::ImageGenerationRequest& request,
    const std::optional<std::string>& active_id) {
  auto models = catalog::list_image_models(paths, active_id);
  const state::ImageModelInfo* chosen = nullptr;
  const auto first_match = [&](const std::string& id) -> const state::ImageModelInfo* {
    for (const auto& m : models)
      if (format::image_model_id_matches(m.id, id)) return &m;
    return nullptr;
  };
  if (request.model_id) {
    chosen = first_match(*request.model_id);
  } else if (active_id) {
    chosen = first_match(*active_id);
    if (chosen == nullptr) {
      models = catalog::list_image_models(paths, active_id);
      if (models.size() == 1) chosen = &models.front();
    }
  } else if (models.size() == 1) {
    chosen = &models.front();
  }
  if (chosen == nullptr) return std::unexpected(ImageBackendError::Kind::ModelNotFound);
  auto path = asset_path::resolve_image_model_path(paths, chosen->id);
  if (!path) return std::unexpected(ImageBackendError::Kind::ModelNotFound);
  return SelectedModel{chosen->id, std::move(*path), chosen->base_model, chosen->kind};
}

state::ImageGenerationDefaults active_generation_defaults(const config::DownloadPaths& paths,
                                                          const std::optional<std::string>& active_id) {
  auto selected = select_model_with_active(paths, state::ImageGenerationRequest{}, active_id);
  if (!selected) return state::base_generation_defaults();
  return defaults_for_selected_model(*selected);
}

}  // namespace quorva::image::presets
