// estimate_llm_vram through the real command table, end to end: the model resolved, its GGUF header read
// and the host probed with a stand-in nvidia-smi on the tool path. The drawer asks as the user types, so
// the median call should stay under 100 ms. The stand-in is a shell script slower than the real tool, so its
// own median run is printed beside it.
// area: llm
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "ipc/command_table.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/gpu_tools.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only metadata is written here, no tensors are added. The numbers fit together: 4096 / 32 heads
// gives 128 values per head, and 8 key/value heads make 1024 key values per token in each of the
// 32 blocks.
std::string model_file() {
  quorva::testing::gguf::Writer w;
  w.kv("general.architecture", quorva::testing::gguf::str("llama"));
  w.kv("llama.context_length", quorva::testing::gguf::u32(8192));
  w.kv("llama.block_count", quorva::testing::gguf::u32(32));
  w.kv("llama.attention.head_count", quorva::testing::gguf::u32(32));
  w.kv("llama.attention.head_count_kv", quorva::testing::gguf::u32(8));
  w.kv("llama.embedding_length", quorva::testing::gguf::u32(4096));
  return w.bytes();
}

// Member order matters: members are destroyed in reverse, so the table goes before the state and
// the runtime it was built on. The destructor body runs before that, so the runtime is stopped
// while the table and state still exist.
struct Rig {
  quorva::testing::TempHome home;
  quorva::testing::GpuToolDir tools;
  std::unique_ptr<runtime::IoRuntime> rt;
  std::shared_ptr<state::AppState> state;
  std::unique_ptr<ipc::CommandTable> table;

  Rig() {
    log::set_filter("warn");
    const auto models = home.app_data() / "models";
    std::filesystem::create_directories(models);
    // The temporary stream closes at the end of this statement, so the file is flushed before the
    // state boots. Its stem is the modelId that estimate() sends.
    std::ofstream(models / "alpha.gguf", std::ios::binary) << model_file();
    tools.install_answer("nvidia-smi", "24576|20000|4576|NVIDIA GeForce RTX 4090\n");
    ipc::CommandServices services;
    services.llm_endpoints = tools.endpoints();
    rt = std::make_unique<runtime::IoRuntime>(4);
    state = state::AppState::boot(std::make_shared<quorva::testing::FakeSecretStore>());
    table = std::make_unique<ipc::CommandTable>(*rt, state, std::make_shared<quorva::testing::RecordingAppHandle>(),
                                                std::move(services));
  }
  ~Rig() { rt->stop(); }

  // False covers a refused dispatch, no answer within 10 s and an answer that is not ok. The
  // answer is fetched only once it has arrived, so get() does not wait.
  bool estimate(std::uint32_t ctx) {
    const nlohmann::json args = {{"modelId", "alpha"}, {"overrides", {{"runtime", {{"context_length", ctx}}}}}};
    quorva::testing::PendingCall pending("estimate_llm_vram", args.dump());
    if (!table->dispatch(pending.call) || !pending.answered_within(10s)) return false;
    return pending.answer.get().ok;
  }
};

// The rig is built once, outside the timed loop. Each call is also timed by hand, because the
// target is a median and the library reports a mean.
void BM_EstimateLlmVramEndToEnd(benchmark::State& st) {
  Rig rig;
  std::vector<double> took;
  std::uint32_t ctx = 4096;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    if (!rig.estimate(ctx)) {
      st.SkipWithError("estimate_llm_vram failed");
      return;
    }
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Alternates 4096 and 8192, so no two calls in a row carry the same arguments.
    ctx = ctx == 4096 ? 8192 : 4096;
  }
  std::vector<double> tool;
  const std::string run = (rig.tools.path() / "nvidia-smi").string() +
                          " --query-gpu=memory.total,memory.free,name --format=csv,noheader,nounits >/dev/null";
  // Runs after the timed loop, so it adds nothing to the benchmark's time. Each sample includes
  // the shell that std::system starts.
  for (int i = 0; i < quorva::bench::pick(20, 2); ++i) {
    const auto t0 = Clock::now();
    if (std::system(run.c_str()) != 0) break;
    tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  std::sort(tool.begin(), tool.end());
  // Upper middle for even counts: 40 samples give index 20, the 21st smallest.
  const double p50 = took[took.size() / 2];
  const double tool_p50 = tool.empty() ? 0 : tool[tool.size() / 2];
  st.counters["p50_ms"] = p50;
  st.counters["standin_ms"] = tool_p50;
  std::printf("estimate_llm_vram: p50 %.1f ms, max %.1f ms (target p50 < 100 ms); the stand-in nvidia-smi alone "
              "%.1f ms, so %.1f ms of our own\n",
              p50, took.back(), tool_p50, p50 - tool_p50);
}
// A fixed count keeps the library from repeating the function with growing counts, which would
// print the summary line each time.
BENCHMARK(BM_EstimateLlmVramEndToEnd)->Iterations(quorva::bench::pick(40, 3))->Unit(benchmark::kMillisecond);
// Initialized before main for its side effect; the counter names must match the keys set in
// st.counters.
const bool declared = quorva::bench::declare({.run = "BM_EstimateLlmVramEndToEnd", .name = "vram_estimate.p50",
                                             .counter = "p50_ms", .unit = "ms", .target = "<100",
                                             .anchor_counter = "standin_ms"});

}  // namespace
