#pragma once
// The effective launch settings of a server start: the settings-level record ("active_runtime_config")
// with the model's own record (its sidecar's "runtime_overrides") laid over it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "llm/runtime_overrides.hpp"

namespace quorva::llm::server::spawn::overrides {

// Field by field, a set overlay field wins (false included); a blank overlay text clears the base's text.
RuntimeOverrides merge_overrides(RuntimeOverrides base, RuntimeOverrides overlay);

// The context length a server started now for this model receives. Reads the sidecar.
std::uint32_t effective_running_ctx(const RuntimeOverrides& settings_level, const std::filesystem::path& model_path);

// The same rule for records the caller already holds.
std::uint32_t resolve_effective_ctx(const RuntimeOverrides& settings_level,
                                    const std::optional<RuntimeOverrides>& per_model);

// The record sets something that reaches the server's command line or environment.
bool changes_spawn_args(const RuntimeOverrides& record);

// The record a start uses for this model: the settings-level record merged with the sidecar's record.
RuntimeOverrides effective_overrides(RuntimeOverrides settings_level, const std::filesystem::path& model_path);

}  // namespace quorva::llm::server::spawn::overrides
