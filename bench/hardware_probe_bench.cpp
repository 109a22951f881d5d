// A full hardware probe sits on the path of the engine start and of several commands. Without GPU tools it
// should take well under 50 ms; with a tool that hangs it is bounded by the 1.5 s GPU deadline.
// area: llm
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "llm/hardware/probe.hpp"
#include "llm/vram_probe.hpp"
#include "google_figures.hpp"

namespace {

namespace fs = std::filesystem;

struct ToolDir {
  fs::path path;
  ToolDir() {
    path = fs::temp_directory_path() / ("quorva-bench-tools-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~ToolDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void add_script(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(path / name) << "#!/bin/sh\n" << body << "\n";
    ::chmod((path / name).c_str(), 0755);
  }
  quorva::llm::Endpoints endpoints() const {
    quorva::llm::Endpoints e;
    e.tool_search_path = path.string();
    e.rocm_root = path / "no-rocm";
    return e;
  }
};

quorva::llm::hardware::SystemCaps probe_once(const quorva::llm::Endpoints& endpoints) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, quorva::llm::hardware::probe(endpoints), boost::asio::use_future);
  // Nothing else drives this context, so run() has to finish before get(), which would otherwise
  // block forever.
  ctx.run();
  return f.get();
}

void BM_ProbeWithoutGpuTools(benchmark::State& state) {
  ToolDir dir;
  for (auto _ : state) benchmark::DoNotOptimize(probe_once(dir.endpoints()));
}
BENCHMARK(BM_ProbeWithoutGpuTools)->Unit(benchmark::kMillisecond);
const bool declared = quorva::bench::declare(
    {.run = "BM_ProbeWithoutGpuTools", .name = "hardware_probe.without_gpu_tools", .target = "<50"});

void BM_ProbeWithOneGpu(benchmark::State& state) {
  ToolDir dir;
  dir.add_script("nvidia-smi", "echo '24576, 20000, NVIDIA GeForce RTX 4090'");
  for (auto _ : state) benchmark::DoNotOptimize(probe_once(dir.endpoints()));
}
BENCHMARK(BM_ProbeWithOneGpu)->Unit(benchmark::kMillisecond);

void BM_ProbeWithHangingTool(benchmark::State& state) {
  ToolDir dir;
  // exec replaces the shell with sleep, so ending the spawned process leaves no orphaned sleep
  // behind.
  dir.add_script("rocm-smi", "exec sleep 600");
  for (auto _ : state) benchmark::DoNotOptimize(probe_once(dir.endpoints()));
}
BENCHMARK(BM_ProbeWithHangingTool)->Unit(benchmark::kMillisecond)->Iterations(quorva::bench::pick(2, 1));

void BM_NvidiaSmiQueryHanging(benchmark::State& state) {
  ToolDir dir;
  dir.add_script("nvidia-smi", "exec sleep 600");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quorva::llm::vram_probe::try_nvidia_smi("memory.free", dir.endpoints().gpu_query_timeout, dir.endpoints()));
  }
}
BENCHMARK(BM_NvidiaSmiQueryHanging)->Unit(benchmark::kMillisecond)->Iterations(quorva::bench::pick(2, 1));

}  // namespace
