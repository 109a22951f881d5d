/*
 * Rates a file size against a host record, giving a memory bucket, an offload flag and a speed
 * bucket without any I/O. Offload is settled before speed, because the speed estimate divides by a
 * thread count that offload raises by two. The enum values index the name tables directly, so
 * table order and enum order must agree.
 */
#include "llm/hardware/fit.hpp"

#include <algorithm>
#include <cstddef>

namespace quorva::llm::hardware {

namespace json = storage::json;

namespace {

constexpr std::string_view kFitBucketNames[] = {"fits_comfortably", "fits_tight", "may_swap"};
constexpr std::string_view kSpeedBucketNames[] = {"fast", "ok", "slow"};

}  // namespace

std::string_view to_string(FitBucket value) { return kFitBucketNames[static_cast<std::size_t>(value)]; }
std::string_view to_string(SpeedBucket value) { return kSpeedBucketNames[static_cast<std::size_t>(value)]; }

void FitVerdict::write(json::Writer& w) const {
  w.begin_object();
  w.key("fit").string(to_string(fit));
  w.key("speed").string(to_string(speed));
  w.key("gpu_offload").boolean(gpu_offload);
  w.end_object();
}

FitVerdict classify_fit(std::uint64_t size, const SystemCaps& caps) {
  using u128 = unsigned __int128;
  FitVerdict v;
  // With a free figure of 0 the limit becomes 1, so only a size of 0 fits and anything larger
  // falls to may_swap.
  const std::uint64_t limit = std::max<std::uint64_t>(caps.free_ram_bytes, 1);
  // 128-bit so that absurd figures from a caller cannot wrap around.
  if (size <= limit / 2) v.fit = FitBucket::fits_comfortably;
  else if (static_cast<u128>(size) <= static_cast<u128>(limit) * 85 / 100) v.fit = FitBucket::fits_tight;
  else v.fit = FitBucket::may_swap;

  v.gpu_offload = caps.vram_bytes != 0 && size <= caps.vram_bytes;

  std::uint64_t d = v.gpu_offload ? static_cast<std::uint64_t>(caps.cpu_threads) + 2 : caps.cpu_threads;
  if (d == 0) d = 1;
  // GiB per thread: 4 GiB on 8 threads gives 0.5, which is ok; with offload it is 4 / 10 = 0.4,
  // which is fast.
  const double x = static_cast<double>(size) / static_cast<double>(1ULL << 30) / static_cast<double>(d);
  v.speed = x < 0.5 ? SpeedBucket::fast : x < 1.5 ? SpeedBucket::ok : SpeedBucket::slow;
  return v;
}

}  // namespace quorva::llm::hardware
