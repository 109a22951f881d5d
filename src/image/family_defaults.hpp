#pragma once
// The family of an image model (finer than its kind), found by name and base-model needles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image/format.hpp"

namespace quorva::image::family_defaults {

enum class ImageFamily : std::uint8_t {
  Sd15,
  Sdxl,
  Pony,
  Illustrious,  // Illustrious and NoobAI
  SdxlTurbo,
  SdxlLightning,
  Sd3,
  FluxSchnell,
  FluxDev,
  Lumina,
  Other,
};

ImageFamily detect_image_family(std::string_view name, const std::optional<std::string>& base_model,
                                format::ImageModelKind kind);

}  // namespace quorva::image::family_defaults
