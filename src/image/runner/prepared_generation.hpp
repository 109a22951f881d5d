#pragma once
// One generation as the driver resolved it, handed to the resident-server lane.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/image_lora_binding.hpp"
#include "image/photomaker.hpp"
#include "image/state/types.hpp"

namespace quorva::image::runner {

struct PreparedGeneration {
  std::string model_id;
  state::ImageModelKind kind = state::ImageModelKind::Other;
  // The PhotoMaker trigger already applied where it applies; LoRAs are never written into it.
  std::string prompt;
  // Present only when it holds something besides white space.
  std::optional<std::string> negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0.0F;
  std::int64_t seed = 0;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  // The kept LoRAs, in request order.
  std::vector<config::ImageLoraBinding> loras;
  photomaker::AnchorBackend anchor_backend = photomaker::AnchorBackend::None;
  std::optional<std::uint32_t> pm_style_strength;
  // <app data>/image/outputs/<output id>.png
  std::filesystem::path output_path;

  friend bool operator==(const PreparedGeneration&, const PreparedGeneration&) = default;
};

}  // namespace quorva::image::runner
