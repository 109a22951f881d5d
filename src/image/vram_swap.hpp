#pragma once
// Whether the language model stays loaded beside the image model: the setting (VramSwapMode), the image
// model's free-VRAM headroom and Flux companions, and the rule that turns them into a decision. The memory
// budget and the phone's image handler both decide through should_swap_out_llm.

#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "config/vram_swap.hpp"

namespace quorva::image::vram_swap {

using config::vram_swap::VramSwapMode;

inline constexpr std::uint64_t kFluxHeadroomMib = 18432;
inline constexpr std::uint64_t kDefaultHeadroomMib = 7168;

// The model's label: its catalog base model, else its id; a label containing "flux" (any case) is Flux.
std::uint64_t headroom_mib_for_active(const config::DownloadPaths& paths, const std::optional<std::string>& model_id);
bool active_image_model_has_companions(const config::DownloadPaths& paths, const std::optional<std::string>& model_id);

// A model with companions is swapped out only under force_swap; any other under force_swap always, under
// force_coexist never, and under auto when the free VRAM is unknown or below the model's headroom.
bool should_swap_out_llm(const config::DownloadPaths& paths, const std::optional<std::string>& model_id,
                         VramSwapMode mode, std::optional<std::uint64_t> free_vram_mib);

}  // namespace quorva::image::vram_swap
