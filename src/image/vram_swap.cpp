/*
 * Turns the active model's label, the chosen mode and the free VRAM into a yes or no on unloading
 * the language model. One substring test on the label drives both the headroom and the companion
 * rule.
 */
#include "image/vram_swap.hpp"

#include "image/format.hpp"
#include "image/sidecar.hpp"

namespace quorva::image::vram_swap {
namespace {

bool label_is_flux(const config::DownloadPaths& paths, const std::string& model_id) {
  const std::string label = format::ascii_lower(sidecar::read_base_model(paths, model_id).value_or(model_id));
  return label.find("flux") != std::string::npos;
}

}  // namespace

std::uint64_t headroom_mib_for_active(const config::DownloadPaths& paths, const std::optional<std::string>& model_id) {
  if (!model_id) return kDefaultHeadroomMib;
  return label_is_flux(paths, *model_id) ? kFluxHeadroomMib : kDefaultHeadroomMib;
}

bool active_image_model_has_companions(const config::DownloadPaths& paths, const std::optional<std::string>& model_id) {
  return model_id && label_is_flux(paths, *model_id);
}

bool should_swap_out_llm(const config::DownloadPaths& paths, const std::optional<std::string>& model_id,
                         VramSwapMode mode, std::optional<std::uint64_t> free_vram_mib) {
  // Companions are settled before the mode and free memory are looked at, so auto_ keeps both
  // models loaded here.
  if (active_image_model_has_companions(paths, model_id)) return mode == VramSwapMode::force_swap;
  switch (mode) {
    case VramSwapMode::force_swap: return true;
    case VramSwapMode::force_coexist: return false;
    case VramSwapMode::auto_: break;
  }
  // With no companions the threshold is 7168 MiB: 7167 free swaps, 7168 coexists.
  return !free_vram_mib || *free_vram_mib < headroom_mib_for_active(paths, model_id);
}

}  // namespace quorva::image::vram_swap
