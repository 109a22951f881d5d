#pragma once
// Probing the host: one probe gives a SystemCaps record and replaces the process-wide latest copy. The GPU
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
#include "llm/hardware/system_caps.hpp"

namespace quorva::llm::hardware {

// Probes the host and replaces the latest snapshot. The GPU part never takes longer than the endpoints'
// gpu_probe_timeout, whatever the tools do. Runs its tools on the awaiting coroutine's executor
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

// The GPU list, in detection order; empty when the tools together took longer than `timeout` (nothing: the
// endpoints' gpu_probe_timeout).
boost::asio::awaitable<std::vector<DetectedGpu>> probe_vram_list(
    Endpoints endpoints = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Standard output of a tool found in the search path, decoded as UTF-8 with invalid sequences replaced;
// nothing when it cannot start, fails, prints more than the cap or outlives `timeout` (it is then killed
// and reaped; nothing: the endpoints' gpu_probe_timeout). Runs with LC_ALL=C and LANG=C.
boost::asio::awaitable<std::optional<std::string>> run_text(
    std::string program, std::vector<std::string> args, Endpoints endpoints = {},
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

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

}  // namespace quorva::llm::hardware
