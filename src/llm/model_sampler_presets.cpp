#include "llm/model_sampler_presets.hpp"

#include "llm/metadata/filename.hpp"

namespace quorva::llm::model_sampler_presets {

SamplerPresetFamily detect_model_family(std::string_view name) {
  const std::string n = metadata::filename::ascii_lower(name);
  for (std::string_view part : {"gemma-4", "gemma4", "e4b", "e2b"})
    if (n.find(part) != std::string::npos) return SamplerPresetFamily::Gemma4;
  if (n == "light" || n == "pro") return SamplerPresetFamily::Gemma4;
  return SamplerPresetFamily::Generic;
}

std::vector<std::string> extra_stop_tokens_for_model(std::string_view name) {
  if (name.empty() || detect_model_family(name) != SamplerPresetFamily::Gemma4) return {};
  return {"({prompt:", "{prompt:<|\"|>", "<|im_start|>"};
}

}  // namespace quorva::llm::model_sampler_presets
