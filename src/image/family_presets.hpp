#pragma once
// The preset of each model family, and its application to a request.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "image/family_defaults.hpp"
#include "image/selected_model.hpp"
#include "image/state/types.hpp"

namespace quorva::image::family_presets {

inline constexpr std::string_view kSdNegative =
    "(worst quality:1.4), (low quality:1.4), (normal quality:1.2), lowres, jpeg artifacts, blurry, oversaturated, "
    "bad anatomy, bad hands, missing fingers, extra digit, fewer digits, extra limbs, missing limbs, deformed, "
    "malformed, bad eyes, asymmetric eyes, cross-eyed, watermark, signature, text, cropped, ugly";
inline constexpr std::string_view kPonyNegative =
    "score_6, score_5, score_4, worst quality, low quality, blurry, bad anatomy, bad hands, missing fingers, extra "
    "fingers, deformed, watermark, signature, text";
inline constexpr std::string_view kGenericNegative =
    "worst quality, low quality, blurry, bad anatomy, bad hands, missing fingers, extra fingers, deformed, "
    "watermark, signature, text";

struct FamilyPreset {
  std::uint32_t size;  // width and height
  std::uint32_t steps;
  float cfg_scale;
  std::string_view sampler;
  std::string_view scheduler;
  std::optional<std::string_view> negative_prompt;
  // Replace values the caller did not give even when they differ from the base defaults; the negative
  // prompt becomes the row's (or none).
  bool force_preset;
  // The family takes no negative prompt.
  bool negative_free;
};

// None for ImageFamily::Other.
std::optional<FamilyPreset> preset_for(family_defaults::ImageFamily family);

state::ImageGenerationRequest apply_family_preset(state::ImageGenerationRequest request,
                                                  const presets::SelectedModel& model);

}  // namespace quorva::image::family_presets
