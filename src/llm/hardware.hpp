#pragma once
// What the host offers a local language model: RAM, CPU threads, GPUs and their video memory, the usable
// AMD compute stack. One probe gives a SystemCaps record and replaces the process-wide latest copy. The GPU
// facts come from outside tools, every one optional; the probe never fails.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/endpoints.hpp"
#include "runtime/system_metrics.hpp"
#include "storage/json.hpp"

namespace quorva::llm::hardware {

// The GPU part of a probe never takes longer, whatever the tools do.
inline constexpr std::chrono::milliseconds kGpuProbeTimeout{1500};

enum class GpuClass : std::uint8_t { discrete = 0, amd_discrete, integrated, amd_integrated, unified, unknown };
enum class AmdDriver : std::uint8_t { rocm = 0, vulkan, direct_ml };

std::string_view to_string(GpuClass value);
std::string_view to_string(AmdDriver value);
// The snake_case name, or a one-member object {"name": null}.
storage::json::Result<GpuClass> read_gpu_class(const storage::json::Reader& rd, const storage::json::Node& node);
storage::json::Result<AmdDriver> read_amd_driver(const storage::json::Reader& rd, const storage::json::Node& node);

// One detected GPU as the record shows it.
struct GpuDevice {
  std::uint32_t index = 0;
  std::string name;
  std::string vendor;  // "nvidia" or "amd"
  GpuClass gpu_class = GpuClass::unknown;
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> vram_free_mb;
  std::optional<AmdDriver> amd_driver;

  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
  void write(storage::json::Writer& w) const;
  static storage::json::Result<GpuDevice> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The host capability record.
struct SystemCaps {
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t free_ram_bytes = 0;  // the kernel's available figure, reclaimable caches included
  std::uint64_t vram_bytes = 0;      // primary GPU; 0 when unknown
  std::uint64_t vram_free_bytes = 0;
  std::uint32_t cpu_threads = 1;
  std::string platform;
  std::string gpu_vendor;  // "nvidia", "amd" or empty
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<std::string> gpu_name;
  GpuClass gpu_class = GpuClass::unknown;
  std::optional<std::uint64_t> vram_free_mb;
  std::optional<AmdDriver> amd_driver;
  std::vector<GpuDevice> gpus;

  friend bool operator==(const SystemCaps&, const SystemCaps&) = default;
  void write(storage::json::Writer& w) const;
  // Required: the RAM and VRAM byte counts (not "vram_free_bytes"), "cpu_threads", "platform", "gpu_vendor";
  // missing "vram_free_bytes" is 0, "gpu_class" unknown, "gpus" empty.
  static storage::json::Result<SystemCaps> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// An entry of the detection list; sizes in bytes, 0 for unknown.
struct DetectedGpu {
  std::string vendor;
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::optional<AmdDriver> amd_driver;
  GpuClass gpu_class = GpuClass::unknown;

  friend bool operator==(const DetectedGpu&, const DetectedGpu&) = default;
};

// ---- probing ----

// Probes the host and replaces the latest snapshot. Runs its tools on the awaiting coroutine's executor
// (never blocking it) and its file reads on the blocking pool.
boost::asio::awaitable<SystemCaps> probe(Endpoints endpoints = {});
// The same for a thread that may block (a blocking-pool job): everything runs on the calling thread.
SystemCaps probe_blocking(Endpoints endpoints = {});
// A copy of the last completed probe's record.
std::optional<SystemCaps> latest_snapshot();

struct RamAndThreads {
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t free_ram_bytes = 0;
  std::uint32_t cpu_threads = 1;
};
// A fresh read of /proc/meminfo and the online CPU count. Blocking.
RamAndThreads ram_and_threads();
// MemTotal and MemAvailable of /proc/meminfo text, in bytes; an old kernel without MemAvailable gets free
// plus reclaimable caches. Nothing when MemTotal is missing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view text);

// The GPU list, in detection order; empty when the tools together took longer than `timeout`.
boost::asio::awaitable<std::vector<DetectedGpu>> probe_vram_list(
    Endpoints endpoints = {}, std::chrono::milliseconds timeout = kGpuProbeTimeout);

// Standard output of a tool found in the search path, decoded as UTF-8 with invalid sequences replaced;
// nothing when it cannot start, fails, prints more than the cap or outlives `timeout` (it is then killed
// and reaped). Runs with LC_ALL=C and LANG=C.
boost::asio::awaitable<std::optional<std::string>> run_text(std::string program, std::vector<std::string> args,
                                                           Endpoints endpoints = {},
                                                           std::chrono::milliseconds timeout = kGpuProbeTimeout);

// "ROCM_PATH" set (even empty), or <rocm root>/bin/rocminfo, or <rocm root>/bin exists. The check runs on
// the blocking pool.
boost::asio::awaitable<bool> rocm_installed_linux(Endpoints endpoints = {});
// The same check with the variable's value given (nullptr: unset). Blocking.
bool rocm_installed_at(const char* rocm_path_env, const std::filesystem::path& rocm_root);

// "nvidia-smi --query-gpu=memory.total,memory.free,name --format=csv,noheader,nounits" output.
std::vector<DetectedGpu> parse_nvidia_smi_gpus(std::string_view output);
// "rocm-smi --showmeminfo vram" output: one entry per GPU from its total line.
std::vector<DetectedGpu> parse_rocm_smi_vram(std::string_view output);

// The entry with the largest total (the last of equal ones); an empty entry of class unknown for none.
DetectedGpu primary_from_list(const std::vector<DetectedGpu>& list);
// Sets "gpu_class", the three "_mb" fields and "gpu_name" from the primary GPU.
void populate_vram_view(SystemCaps& caps, std::uint64_t total_bytes, std::uint64_t free_bytes, std::string name,
                        GpuClass gpu_class);
// The record a probe builds from its RAM figures and GPU list (no tools run).
SystemCaps build_caps(const RamAndThreads& ram, const std::vector<DetectedGpu>& gpus);

// ---- the host-metrics loop ----

runtime::system_metrics::HostProbe to_host_probe(const SystemCaps& caps);
// The loop's probe: a blocking full probe turned into its sample record.
runtime::system_metrics::Probe host_metrics_probe(Endpoints endpoints = {});

// ---- fit verdict for any model size ----

enum class FitBucket : std::uint8_t { fits_comfortably = 0, fits_tight, may_swap };
enum class SpeedBucket : std::uint8_t { fast = 0, ok, slow };
std::string_view to_string(FitBucket value);
std::string_view to_string(SpeedBucket value);

struct FitVerdict {
  FitBucket fit = FitBucket::may_swap;
  SpeedBucket speed = SpeedBucket::slow;
  bool gpu_offload = false;

  friend bool operator==(const FitVerdict&, const FitVerdict&) = default;
  void write(storage::json::Writer& w) const;
};

// Judged against the available RAM (not the total), offload when the file fits the primary GPU's memory.
FitVerdict classify_fit(std::uint64_t size_bytes, const SystemCaps& caps);

}  // namespace quorva::llm::hardware
