#pragma once
// Whether the language model may stay loaded beside the image model (the setting "vram_auto_swap_mode").

#include <cstdint>
#include <string_view>

#include "storage/json.hpp"

namespace quorva::config::vram_swap {

enum class VramSwapMode : std::uint8_t { auto_ = 0, force_coexist = 1, force_swap = 2 };

std::string_view to_string(VramSwapMode mode);
void write(storage::json::Writer& w, VramSwapMode mode);
// The text itself, or {"text": null}; texts match exactly.
storage::json::Result<VramSwapMode> read(const storage::json::Reader& rd, const storage::json::Node& node);

}  // namespace quorva::config::vram_swap
