#pragma once
// Sampler behaviour that depends on a model's family rather than on its file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::llm::model_sampler_presets {

enum class SamplerPresetFamily : std::uint8_t { Gemma4, Generic };

// Gemma 4 when the name holds "gemma-4", "gemma4", "e4b" or "e2b", or is exactly "light" or "pro".
SamplerPresetFamily detect_model_family(std::string_view name);

// Stop strings added to every generation request for the model's family; empty for most.
std::vector<std::string> extra_stop_tokens_for_model(std::string_view name);

}  // namespace quorva::llm::model_sampler_presets
