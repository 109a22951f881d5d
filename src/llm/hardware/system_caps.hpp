#pragma once
// What the host offers a local language model, as one record: RAM, CPU threads, GPUs and their video memory,
// the usable AMD compute stack. The probe (probe.hpp) fills it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.hpp"

namespace quorva::llm::hardware {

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

}  // namespace quorva::llm::hardware
