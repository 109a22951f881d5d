// What a generation lane adds per image beyond the runner's own work: the sd-cli lane (spawn with its
// pumps, the progress loop, the exit classification and the output check) against the stand-in run bare
// (posix_spawn and wait), both with zero step time and a 1024×1024 PNG. Target: under 100 ms added.
// The counter "added_ms" is the lane's mean minus the bare run's mean of the same process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "image/endpoints.hpp"
#include "image/runner.hpp"
#include "runtime/io_runtime.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorva;

constexpr std::uint32_t kSide = 1024;
constexpr std::uint32_t kSteps = 4;

struct Setup {
  testing::TempHome home;
  fs::path model = home.app_data() / "image" / "models" / "sd15-bench.safetensors";
  fs::path standin = fs::path(QUORVA_STANDIN_DIR) / "sd-cli";
  Setup() {
    fs::create_directories(model.parent_path());
    testing::write_file(model, std::string(64, '\0'));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

image::runner::OneShotPlan plan(int n) {
  image::runner::OneShotPlan p;
  p.model = {"sd15-bench", setup().model, std::nullopt, image::state::ImageModelKind::StableDiffusion};
  p.request.prompt = "a lighthouse";
  p.request.width = kSide;
  p.request.height = kSide;
  p.request.steps = kSteps;
  p.prompt = p.request.prompt;
  p.seed = 1;
  p.output_id = "bench" + std::to_string(n);
  p.output_path = setup().home.app_data() / "image" / "outputs" / (p.output_id + ".png");
  return p;
}

double bare_mean_ms = 0;

void BM_SdCliBare(benchmark::State& state) {
  auto& s = setup();
  int n = 0;
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    const auto p = plan(n++);
    auto args = image::runner::build_cli_args(config::DownloadPaths::defaults(), p);
    std::vector<std::string> argv_text{s.standin.string()};
    argv_text.insert(argv_text.end(), args->begin(), args->end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
    total += std::chrono::steady_clock::now() - t0;
    posix_spawn_file_actions_destroy(&actions);
    std::error_code ec;
    fs::remove(p.output_path, ec);
  }
  bare_mean_ms = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = bare_mean_ms;
}
BENCHMARK(BM_SdCliBare)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SdCliLane(benchmark::State& state) {
  auto& s = setup();
  runtime::IoRuntime rt(2);
  const image::runner::StableDiffusionCppRunner runner{s.standin};
  int n = 1000;
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    auto p = plan(n++);
    const auto out = p.output_path;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = asio::co_spawn(rt.executor(),
                                 runner.generate_one_shot(std::move(p), std::nullopt, {}, nullptr,
                                                          config::DownloadPaths::defaults()),
                                 asio::use_future)
                      .get();
    total += std::chrono::steady_clock::now() - t0;
    if (!result) state.SkipWithError("generation failed");
    std::error_code ec;
    fs::remove(out, ec);
  }
  const double mean = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = mean;
  state.counters["added_ms"] = mean - bare_mean_ms;
}
BENCHMARK(BM_SdCliLane)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
