#pragma once
// The generation settings sent with every text-generation request. A record of the settings
// ("active_sampling_config") and of each model's sidecar; the language-model side names it llm::SamplingConfig.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/json.hpp"

namespace quorva::config {

struct SamplingConfig {
  float temperature = 0;
  float top_p = 0;
  std::uint32_t top_k = 0;
  std::uint32_t max_tokens = 0;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<std::int64_t> seed;
  std::optional<std::uint8_t> mirostat;
  std::optional<float> mirostat_tau;
  std::optional<float> mirostat_eta;
  std::optional<float> dynatemp_range;
  std::optional<float> dynatemp_exponent;
  std::optional<float> top_n_sigma;
  std::optional<std::uint32_t> min_keep;
  std::optional<std::int32_t> penalty_last_n;
  std::optional<float> dry_multiplier;
  std::optional<float> dry_base;
  std::optional<std::uint32_t> dry_allowed_length;
  std::optional<std::int32_t> dry_penalty_last_n;
  std::optional<float> xtc_probability;
  std::optional<float> xtc_threshold;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::string> grammar;

  friend bool operator==(const SamplingConfig&, const SamplingConfig&) = default;

  // Every key, in declaration order; unset fields as null.
  void write(storage::json::Writer& w) const;
  // Object or positional array; a float beyond the f32 range is refused.
  static storage::json::Result<SamplingConfig> read(const storage::json::Reader& rd,
                                                    const storage::json::Node& node);
};

}  // namespace quorva::config
