#pragma once
// A model's own sampling and launch settings, kept in its sidecar and laid over the global ones, and the
// estimate of the memory the model needs under a set of launch settings against what the host offers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/hardware/system_caps.hpp"
#include "llm/metadata.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "storage/json.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models::overrides {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::models::overrides";

// What get_model_overrides answers and set_model_overrides / estimate_llm_vram receive.
struct ModelOverrides {
  std::optional<llm::SamplingConfig> sampling;
  std::optional<llm::RuntimeOverrides> runtime;

  friend bool operator==(const ModelOverrides&, const ModelOverrides&) = default;

  // {"sampling", "runtime"}, null for an absent member.
  void write(storage::json::Writer& w) const;
  // An object; a missing or null member is absent, other keys are ignored, and a member its own reader
  // refuses fails the whole record.
  static storage::json::Result<ModelOverrides> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

inline constexpr std::uint64_t kComputeBytes = 536'870'912;
inline constexpr std::uint64_t kGpuReserveBytes = 1'073'741'824;
inline constexpr std::uint64_t kRamReserveBytes = 2'147'483'648;

struct VramEstimate {
  std::uint64_t model_bytes = 0;
  std::uint64_t kv_cache_bytes = 0;
  std::uint64_t compute_bytes = kComputeBytes;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> total_vram_bytes;
  std::string memory_kind;  // "vram" or "unified"
  std::string breakdown;

  friend bool operator==(const VramEstimate&, const VramEstimate&) = default;

  void write(storage::json::Writer& w) const;
};

// The estimate from the file's metadata, the launch overrides and a host probe. Every product and sum
// saturates at the largest 64-bit value.
VramEstimate estimate_vram(const llm::metadata::ModelMetadata& meta, const llm::RuntimeOverrides& runtime,
                           const llm::hardware::SystemCaps& caps);

// Adds get_model_overrides, set_model_overrides and estimate_llm_vram.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models::overrides
