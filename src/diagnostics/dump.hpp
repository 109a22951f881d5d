#pragma once
// The diagnostic dump: a plain-text support report built from a record of figures that the caller gathers
// (host probe, model lists, paired devices, bridge state, settings). It carries no chat content, prompts,
// model output, paths, model ids, file names, device names or device ids.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::diagnostics {

struct FullDiagnosticsInput {
  std::string os;  // "Linux"
  std::string cpu_model;
  std::uint32_t cpu_threads = 0;
  std::uint64_t ram_total_mb = 0;
  std::string gpu;
  std::string gpu_vendor;
  std::uint64_t vram_total_mb = 0;
  std::uint64_t llm_count = 0;
  std::uint64_t image_count = 0;
  std::uint64_t lora_count = 0;
  std::uint64_t models_total_disk_mb = 0;
  std::string active_llm_family;  // already anonymised (anonymize_llm_family); empty when none is active
  std::uint64_t paired_count = 0;
  std::vector<std::uint32_t> device_schema_versions;  // ascending, each once
  std::string bridge_state;
  std::optional<std::uint64_t> bridge_last_seen_secs_ago;
  std::string theme;
  std::string language;
  bool advanced_sampling_enabled = false;
};
using DiagnosticDumpInput = FullDiagnosticsInput;

// Recent errors: tokens (short error codes, never payloads) with the time they were recorded.
struct ErrorRingEntry {
  std::string token;
  std::int64_t recorded_unix = 0;
};
struct ErrorRing {
  std::mutex mutex;
  std::deque<ErrorRingEntry> entries;
};
ErrorRing& error_ring();

std::string render_full_diagnostics(const FullDiagnosticsInput& input);
std::string render_full_diagnostics(const FullDiagnosticsInput& input, std::chrono::system_clock::time_point now);

// "llama family"; "other family" when the trimmed name is empty.
std::string anonymize_llm_family(std::string_view family);
// "now", "5 seconds ago", "1 minute ago", "2 hours ago", "3 days ago", ...
std::string format_relative_seconds(std::uint64_t seconds);

}  // namespace quorva::diagnostics
