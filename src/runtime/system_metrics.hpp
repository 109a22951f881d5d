#pragma once
// Host memory figures for the status panel: the sample built from one hardware probe, and the coarse rule
// by which the periodic task decides that a sample is worth an event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "runtime/io_runtime.hpp"
#include "runtime/pulse.hpp"

namespace quorva::runtime::system_metrics {

// What the sample needs of one hardware probe.
struct HostProbe {
  std::uint64_t free_ram_bytes = 0;
  std::uint64_t total_ram_bytes = 0;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> vram_free_mb;
  std::string gpu_class;
};

// Runs the hardware probe (blocking: it may start GPU tools).
using Probe = std::function<HostProbe()>;

inline constexpr std::uint64_t kHeadroomOkBytes = 4ULL << 30;
inline constexpr std::uint64_t kHeadroomTightBytes = 1ULL << 30;
inline constexpr std::uint64_t kRamChangeBytes = 64ULL << 20;
inline constexpr std::uint64_t kVramChangeMib = 32;

SystemMetricsPayload build_sample(const HostProbe& probe);

// The periodic task skips a sample that is "the same" as the last one sent: free RAM within 64 MiB, equal
// headroom and GPU class, VRAM used/free both absent or within 32 MiB. An empty slot is never the same.
bool same_as_last_sent(const std::optional<SystemMetricsPayload>& last, const SystemMetricsPayload& sample);

// Starts the host-metrics task on the run time: every `period` (5 s; the first sample after one period),
// while the status panel is visible, probe on the blocking pool and send "system_metrics:tick" when the
// sample differs from the last one sent by the coarse rule above. Runs until the run time stops.
void spawn(IoRuntime& runtime, std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<RuntimePulse> pulse,
           Probe probe, std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace quorva::runtime::system_metrics
