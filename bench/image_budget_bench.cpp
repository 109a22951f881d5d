// What the image side's measuring and hashing costs: the fit of a list of 20 models against one probe of the
// stand-in nvidia-smi (and the decision alone per model), the SHA-256 of a 1 GiB model file beside
// `sha256sum` on the same file, and an output pump fed runner lines as fast as they come (its memory stays
// at the 200-line tail and the 32-record channel).
// area: image
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "image/runner_io.hpp"
#include "image/sidecar.hpp"
#include "image/vram_budget.hpp"
#include "support/gpu_tools.hpp"
#include "support/temp_home.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
namespace fs = std::filesystem;
// Measures three separate costs of the image side: deciding whether models fit the GPU, hashing a
// large file, and feeding runner output through the progress pump. The fit runs share the Models
// fixture, one taking a new machine snapshot per iteration and the other using a fixed one. The
// hash run takes its own reference from sha256sum before its timed loop, so the two speeds come
// from the same file in the same process.
constexpr std::uint64_t MiB = 1ULL << 20;

// Declaration order matters here: home is built before paths, so defaults() is evaluated with the
// temporary home already in place.
struct Models {
  testing::TempHome home;
  config::DownloadPaths paths = config::DownloadPaths::defaults();
  std::vector<std::pair<std::string, std::uint64_t>> list;
  Models() {
    const fs::path dir = home.app_data() / "image" / "models";
    fs::create_directories(dir);
    for (int i = 0; i < 20; ++i) {
      // Indexes 0, 4, 8, 12 and 16 get the flux prefix and the other fifteen the sdxl one. The
      // benchmarks derive the model kind from this prefix, so the two must change together.
      const std::string id = (i % 4 == 0 ? "flux1-dev-" : "sdxl-merge-") + std::to_string(i);
      const fs::path file = dir / (id + ".safetensors");
      std::ofstream(file).put('\0');
      // Growing a one-byte file sets its size without writing the data. Sizes run from 2000 MiB at
      // i = 0 to 7700 MiB at i = 19, about 97000 MiB in total, which would be far too much to
      // write for real.
      fs::resize_file(file, (2000 + 300 * i) * MiB);
      list.emplace_back(id, (2000 + 300 * i) * MiB);
    }
    // This file sits beside the models but stays out of list, so no fit is requested for it.
    std::ofstream(dir / "clip_l.safetensors").put('\0');
    fs::resize_file(dir / "clip_l.safetensors", 246 * MiB);
  }
};

void BM_FitOfTwentyModelsWithOneProbe(benchmark::State& state) {
  Models models;
  testing::GpuToolDir tools;
  tools.install_answer("nvidia-smi", "24576|20000|4576|NVIDIA GeForce RTX 4090\n");
  const auto endpoints = tools.endpoints();
  for (auto _ : state) {
    const auto machine = image::vram_budget::probe_machine(endpoints, image::vram_swap::VramSwapMode::auto_);
    for (const auto& [id, size] : models.list) {
      const auto kind = id.starts_with("flux") ? image::state::ImageModelKind::Flux
                                                : image::state::ImageModelKind::StableDiffusionXl;
      benchmark::DoNotOptimize(image::vram_budget::image_model_fit(models.paths, id, kind, size, 5000, machine));
    }
  }
  state.counters["target_s"] = 1.0;
}
// Wall time is needed because the work of a child process does not count as CPU time of this one.
// The target of 1000 is in milliseconds, the same second that target_s shows.
BENCHMARK(BM_FitOfTwentyModelsWithOneProbe)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_fit = bench::declare(
    {.run = "BM_FitOfTwentyModelsWithOneProbe", .name = "image_budget.fit_twenty_models", .target = "<1000"});

void BM_FitDecisionPerModel(benchmark::State& state) {
  Models models;
  const image::vram_budget::MachineSnapshot machine{24576, 20000, image::vram_swap::VramSwapMode::auto_};
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps over the list, so iteration 20 returns to model 0 and the mean covers both
    // kinds and all sizes.
    const auto& [id, size] = models.list[i++ % models.list.size()];
    const auto kind = id.starts_with("flux") ? image::state::ImageModelKind::Flux
                                              : image::state::ImageModelKind::StableDiffusionXl;
    benchmark::DoNotOptimize(image::vram_budget::image_model_fit(models.paths, id, kind, size, 5000, machine));
  }
  state.counters["target_ms"] = 1.0;
}
// The unit is microseconds, so the declared target of 1000 equals the 1.0 in target_ms.
BENCHMARK(BM_FitDecisionPerModel)->Unit(benchmark::kMicrosecond);
const bool declared_decision =
    bench::declare({.run = "BM_FitDecisionPerModel", .name = "image_budget.fit_decision", .target = "<1000"});

// One GiB (16 MiB in the short run).
const int kShaMiB = bench::pick(1024, 16);

void BM_Sha256OfOneGiB(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.safetensors";
  {
    // The inner scope closes and flushes the stream before sha256sum opens the file.
    std::ofstream out(file, std::ios::binary);
    std::string block(MiB, '\0');
    // Gives the block varying bytes, 7, 138, then 269 cut to 13. Since 131 is odd, all 256 values
    // occur before the pattern repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < kShaMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The reference on the same, now cached, file.
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  (void)std::system(command.c_str());
  // The first sha256sum run only warms the page cache. This second one is timed, with the start of
  // the shell and the tool included.
  const auto started = std::chrono::steady_clock::now();
  (void)std::system(command.c_str());
  const double reference_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double ours_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(image::sidecar::sha256_hex_of_file_blocking(file));
    // Overwritten on each pass, so the counters below describe the last iteration, not the mean.
    ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kShaMiB * static_cast<std::int64_t>(MiB));
  state.counters["sha256sum_s"] = reference_s;
  // Above 1 means faster than the tool: 2.0 s for sha256sum against 2.5 s here gives 0.8, short of
  // 0.9.
  state.counters["speed_vs_sha256sum"] = ours_s > 0 ? reference_s / ours_s : 0;  // target >= 0.9
  // Decimal megabytes: 1024 MiB is about 1073.7 MB, and the short run's 16 MiB about 16.8 MB.
  const double mb = kShaMiB * static_cast<double>(MiB) / 1e6;
  state.counters["mb_per_s"] = ours_s > 0 ? mb / ours_s : 0;
  state.counters["sha256sum_mb_per_s"] = reference_s > 0 ? mb / reference_s : 0;
}
BENCHMARK(BM_Sha256OfOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::pick(3, 1));
const bool declared_sha = bench::declare({.run = "BM_Sha256OfOneGiB", .name = "image_budget.sha256_file",
                                          .counter = "mb_per_s", .unit = "MB/s", .target = ">=0.9x",
                                          .anchor_counter = "sha256sum_mb_per_s"});

void BM_PumpLines(benchmark::State& state) {
  auto tail = std::make_shared<image::runner_io::OutputTail>();
  auto [tx, rx] = runtime::make_channel<image::state::ImageGenerationProgress>(32);
  const auto pump = image::runner_io::pipe_generation_progress(tail, tx, 20);
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    // Every third line is a progress bar whose step cycles within 1 to 20, matching the total of
    // 20 given to the pump; i = 57 gives 18/20. The other two thirds are ordinary log lines.
    if (i % 3 == 0) lines.push_back("  |=====>          | " + std::to_string(i % 20 + 1) + "/20 - 1.92it/s\x1b[K");
    else if (i % 3 == 1) lines.push_back("[INFO ] stable-diffusion.cpp:1397 - sampling using Euler A method");
    else lines.push_back("[DEBUG] ggml_extend.hpp:1100 - clip params backend buffer size =  235.06 MB(RAM)");
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::size_t fed = 0;
  for (auto _ : state) {
    for (int round = 0; round < 100; ++round)
      for (const auto& l : lines) pump.callback(l);
    // 100 rounds of 1000 lines. The channel is drained only after all of them, so the pump runs
    // most of the time with a full 32-record channel.
    fed += 100'000;
    // A reader keeps up now and then; the pump never waits for it.
    while (rx.try_receive()) {
    }
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // This is what produces the items_per_second counter that the declared figure reads.
  state.SetItemsProcessed(static_cast<std::int64_t>(fed));
  state.counters["tail_lines"] = static_cast<double>(tail->lines().size());
  // ru_maxrss is the peak of the whole process, so this shows only growth beyond the highest level
  // reached before the loop.
  state.counters["max_rss_growth_kib"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
  state.counters["target_lines_per_s"] = 100'000;
}
BENCHMARK(BM_PumpLines)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_pump = bench::declare({.run = "BM_PumpLines", .name = "image_budget.pump_lines",
                                           .counter = "items_per_second", .unit = "lines/s", .target = ">=100000"});

}  // namespace
