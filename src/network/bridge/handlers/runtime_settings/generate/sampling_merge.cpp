/*
 * Both functions edit the passed sampling config in place, one by combining two stop lists, the
 * other by overwriting the grammar from the raw request frame.
 */
#include "network/bridge/handlers/runtime_settings/generate/sampling_merge.hpp"

#include <algorithm>

namespace quorva::network::bridge::handlers::runtime_settings::generate::sampling_merge {

void merge_top_level_stops_into_sampling(llm::SamplingConfig& sampling,
                                         const std::optional<std::vector<std::string>>& top_level) {
  if (!top_level || top_level->empty()) return;
  std::vector<std::string> merged;
  // The linear search keeps first-seen order: top-level ["a", "b"] with sampling ["b", "c"] gives
  // ["a", "b", "c"].
  auto add = [&](const std::string& text) {
    if (text.empty() || std::find(merged.begin(), merged.end(), text) != merged.end()) return;
    merged.push_back(text);
  };
  for (const auto& t : *top_level) add(t);
  if (sampling.stop)
    for (const auto& t : *sampling.stop) add(t);
  if (merged.empty())
    sampling.stop.reset();
  else
    sampling.stop = std::move(merged);
}

void extract_top_level_grammar_into_sampling(llm::SamplingConfig& sampling, const nlohmann::json& frame) {
  if (!frame.is_object()) return;
  auto it = frame.find("grammar");
  // The string test must come before get_ref, which throws on a value of another type.
  if (it == frame.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  sampling.grammar = it->get<std::string>();
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::sampling_merge
