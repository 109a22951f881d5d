/*
 * Classifies an image model by searching its lower-cased name and base model for known substrings.
 * The tests run in a fixed order and the first hit decides; when none hits, the coarser kind picks
 * the family.
 */
#include "image/family_defaults.hpp"

#include <initializer_list>

namespace quorva::image::family_defaults {
namespace {

bool any_of(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

ImageFamily detect_image_family(std::string_view name, const std::optional<std::string>& base_model,
                                format::ImageModelKind kind) {
  std::string hay = format::ascii_lower(name);
  // Both texts are searched as one, so a neutral file name is still classed by its base model:
  // "mymix" with "Pony" gives "mymix pony".
  if (base_model) {
    hay.push_back(' ');
    hay.append(format::ascii_lower(*base_model));
  }
  if (any_of(hay, {"sdxl-turbo", "xl-turbo", "sd_xl_turbo"})) return ImageFamily::SdxlTurbo;
  if (any_of(hay, {"sdxl-lightning", "xl-lightning"})) return ImageFamily::SdxlLightning;
  // Must come before the bare "flux" test: a Flux model named "flux1-schnell-fp8" would otherwise
  // end up as FluxDev.
  if (any_of(hay, {"flux1-schnell", "flux.1-schnell", "flux1schnell", "flux.1 s", "flux schnell"}))
    return ImageFamily::FluxSchnell;
  if (any_of(hay, {"flux1-dev", "flux.1-dev", "flux1dev", "flux.1 d", "flux dev"})) return ImageFamily::FluxDev;
  // Placed before the Pony test, so a Flux model named "pony-flux" stays FluxDev.
  if (kind == format::ImageModelKind::Flux && any_of(hay, {"flux"})) return ImageFamily::FluxDev;
  if (any_of(hay, {"pony"})) return ImageFamily::Pony;
  if (any_of(hay, {"illustrious", "noobai"})) return ImageFamily::Illustrious;
  if (any_of(hay, {"sd3", "stable-diffusion-3", "sd 3"})) return ImageFamily::Sd3;
  if (any_of(hay, {"lumina"})) return ImageFamily::Lumina;
  switch (kind) {
    case format::ImageModelKind::StableDiffusion: return ImageFamily::Sd15;
    case format::ImageModelKind::StableDiffusionXl: return ImageFamily::Sdxl;
    case format::ImageModelKind::Flux: return ImageFamily::FluxDev;
    case format::ImageModelKind::Other: break;
  }
  return ImageFamily::Other;
}

}  // namespace quorva::image::family_defaults
