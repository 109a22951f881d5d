// Base64 both ways on a 3 MiB buffer (the size of a chunked upload's larger pieces): target at least 1 GB/s
// each way, counted in decoded bytes (the smaller side), for the standard and the URL-safe alphabet.
//
//   bench_base64 [--short] [Google Benchmark flags]
//   --short: a small buffer and a few iterations, no verdict (the CTest run).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "figures.hpp"

namespace {

namespace b64 = quorva::crypto::base64;

// 3 MiB is 3,145,728 bytes, a multiple of 3, so the encoded text is exactly 4,194,304 characters
// with no padding. Each benchmark reads this when it runs, so main has to change it before the
// runs start.
std::size_t g_bytes = std::size_t{3} << 20;

// The fixed seed makes every call return the same bytes for a given n, so encoding and decoding
// are timed on the same data from one run to the next.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Encode(benchmark::State& state) {
  const auto data = random_bytes(g_bytes);
  for (auto _ : state) {
    auto text = b64::encode(data);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Decode(benchmark::State& state) {
  // The text is built before the timed loop, so only decoding is measured.
  const std::string text = b64::encode(random_bytes(g_bytes));
  for (auto _ : state) {
    auto bytes = b64::decode(text);
    if (!bytes) {
      state.SkipWithError("decode refused its own encoding");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  // Counts g_bytes rather than text.size(), which is a third larger; that keeps this rate
  // comparable with the encoder's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_EncodeUrl(benchmark::State& state) {
  const auto data = random_bytes(g_bytes);
  for (auto _ : state) {
    auto text = b64::encode_url(data);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_DecodeUrl(benchmark::State& state) {
  const std::string text = b64::encode_url(random_bytes(g_bytes));
  for (auto _ : state) {
    auto bytes = b64::decode_url(text);
    if (!bytes) {
      state.SkipWithError("decode refused its own encoding");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeUrl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeUrl)->Unit(benchmark::kMicrosecond);

// Prints each figure against the target once the runs are done.
class Verdicts : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      // A run that called SkipWithError has no usable rate, so it gets neither a verdict nor a
      // figure.
      if (run.error_occurred || rate == run.counters.end()) continue;
      // Decimal gigabytes: 2.5e9 bytes per second prints as 2.50 and is recorded as 2500 MB/s. The
      // verdict uses the unrounded value, so 0.996 prints as 1.00 but counts as missed.
      const double gbps = rate->second.value / 1e9;
      std::printf("  %s: %.2f GB/s [target >= 1 GB/s: %s]\n", run.benchmark_name().c_str(), gbps,
                  gbps >= 1.0 ? "met" : "missed");
      // substr(3) drops the "BM_" prefix: BM_Encode becomes base64.Encode.
      quorva::bench::figure("base64." + run.benchmark_name().substr(3), gbps * 1000.0, "MB/s", std::nullopt,
                            ">=1000");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool short_mode = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // --short is taken out here because the library does not know it and
    // ReportUnrecognizedArguments would make main return 1.
    if (i > 0 && std::strcmp(argv[i], "--short") == 0) {
      short_mode = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  static char min_time[] = "--benchmark_min_time=0.001";
  if (short_mode) {
    g_bytes = 3000;
    args.push_back(min_time);
  }
  // Taken before the null terminator is added, so the count covers the real arguments only, as
  // argc does.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (short_mode) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    Verdicts reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  return 0;
}
