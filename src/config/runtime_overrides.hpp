#pragma once
// Launch settings of llama-server that the user may pin; every field optional. A record of the settings
// ("active_runtime_config") and of each model's sidecar; the language-model side names it llm::RuntimeOverrides.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/json.hpp"

namespace quorva::config {

struct RuntimeOverrides {
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> gpu_layers;
  std::optional<bool> gpu_offload_auto;
  std::optional<std::uint32_t> cpu_threads;
  std::optional<std::uint32_t> eval_batch_size;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<bool> flash_attention;
  std::optional<bool> keep_in_memory;
  std::optional<bool> unified_kv_cache;
  std::optional<float> rope_freq_base;
  std::optional<float> rope_freq_scale;
  std::optional<std::string> tensor_split;
  std::optional<std::string> gpu_devices;

  friend bool operator==(const RuntimeOverrides&, const RuntimeOverrides&) = default;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<RuntimeOverrides> read(const storage::json::Reader& rd,
                                                      const storage::json::Node& node);
};

}  // namespace quorva::config
