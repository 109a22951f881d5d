#pragma once
// Which LoRAs fit a model, by the catalog's base-model labels.

#include <optional>
#include <string>
#include <vector>

#include "image/state/types.hpp"

namespace quorva::image::compatibility {

// True when either label is absent or blank; otherwise the table of accepted LoRA bases per model base
// (labels trimmed, compared exactly); a model base outside the table accepts every LoRA.
bool loras_compatible_with(const std::optional<std::string>& model_base, const std::optional<std::string>& lora_base);

std::vector<state::LoraInfo> compatible_loras(const std::vector<state::LoraInfo>& loras,
                                              const std::optional<std::string>& model_base);

}  // namespace quorva::image::compatibility
