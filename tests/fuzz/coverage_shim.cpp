// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc. The code under test needs a C++23
// library that Debian's clang cannot compile, so g++ instruments it; this libFuzzer no longer accepts
// trace-pc callbacks, so each one is folded here into inline 8-bit counters that it does read (AFL-style:
// the hash of this block mixed with the previous one). Built without instrumentation of its own and linked
// ahead of libFuzzer, whose own refusing definition it replaces.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(4096) std::uint8_t counters[kCounters];
thread_local std::uintptr_t previous = 0;

struct Registration {
  Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  ++counters[(block ^ previous) & (kCounters - 1)];
  previous = block >> 1;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
