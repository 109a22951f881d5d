// config::load reads the settings file (at boot; later code reads the live copy): time one call on a typical file.
// area: config
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "config/settings.hpp"

namespace {

void BM_ConfigLoad(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("quorva-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  auto s = quorva::config::DesktopSettings::defaults();
  s.active_llm_model_id = "qwen2.5-7b-instruct-q4_k_m";
  s.active_loras = {{"detail-tweaker", 0.6f}, {"film-grain", 0.3f}};
  s.model_dirs.push_back(dir / "more-models");
  quorva::config::SamplingConfig c{0.7f, 0.9f, 40, 1024};
  c.stop = std::vector<std::string>{"<|im_end|>", "</s>"};
  c.repeat_penalty = 1.1f;
  s.active_sampling_config = c;
  s.active_runtime_config.context_length = 8192;
  s.active_runtime_config.flash_attention = true;
  if (!quorva::config::save(s)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = quorva::config::load();
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConfigLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
