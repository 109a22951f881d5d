#pragma once
// The top-level keys of a generate request that override its sampling object.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/sampling_config.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate::sampling_merge {

// The top-level stop texts first, then the sampling's own, without empty texts or repeats; unset when
// nothing remains. No top-level list, or an empty one, leaves the sampling as it is.
void merge_top_level_stops_into_sampling(llm::SamplingConfig& sampling,
                                         const std::optional<std::vector<std::string>>& top_level);

// A non-empty top-level "grammar" replaces the sampling's.
void extract_top_level_grammar_into_sampling(llm::SamplingConfig& sampling, const nlohmann::json& frame);

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::sampling_merge
