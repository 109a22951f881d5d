#pragma once
// How a model file of any size would run on this host: whether it fits the available memory, whether it
// can be offloaded to the GPU, and a rough speed.

#include <cstdint>
#include <string_view>

#include "llm/hardware/system_caps.hpp"
#include "storage/json.hpp"

namespace quorva::llm::hardware {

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
