// The full diagnostic dump on a data folder of 50 language models and no GPU tools (target: under 150 ms:
// one folder scan and one host probe).
// area: diagnostics

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include "diagnostics/dump.hpp"
#include "ipc/commands/diagnostics.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"
#include "google_figures.hpp"

namespace {

namespace g = quorva::testing::gguf;
namespace fs = std::filesystem;

// The bytes of a small GGUF file holding only metadata. The context length and block count keys
// carry the architecture as their prefix, so they must follow arch. The 4000 characters stand for
// a chat template of realistic weight.
std::string model(const std::string& arch) {
  g::Writer w;
  w.kv("general.architecture", g::str(arch))
      .kv("general.name", g::str("Bench-Model"))
      .kv(arch + ".context_length", g::u32(32768))
      .kv(arch + ".block_count", g::u32(32))
      .kv("tokenizer.chat_template", g::str(std::string(4000, 't')));
  return w.bytes();
}

// Home, model files, application state and run time are set up once, outside the loop, so only
// gathering and rendering the dump is timed. Of the 50 files 17 are qwen2 (0, 3, ... 48) and 33
// are llama.
void BM_FullDiagnosticsFiftyModels(benchmark::State& state) {
  quorva::testing::TempHome home;
  quorva::testing::TempDir no_tools;
  for (int i = 0; i < 50; ++i)
    quorva::testing::write_file(home.app_data() / "models" / ("model-" + std::to_string(i) + "-7B-Q4_K_M.gguf"),
                                model(i % 3 == 0 ? "qwen2" : "llama"));
  auto app = quorva::state::AppState::boot(std::make_shared<quorva::testing::FakeSecretStore>());
  quorva::runtime::IoRuntime runtime(2);
  quorva::llm::Endpoints hardware;
  // An empty directory as the search path keeps the machine's own GPU tools out of the figure.
  hardware.tool_search_path = no_tools.path().string();

  std::string last;
  for (auto _ : state) {
    // The work runs on the run time's threads while this thread blocks in get(). Its own CPU time
    // would show next to nothing, hence UseRealTime below.
    auto text = boost::asio::co_spawn(
                    runtime.executor(),
                    [&]() -> boost::asio::awaitable<std::string> {
                      auto input = co_await quorva::ipc::commands::diagnostics::gather_dump_input(
                          *app, hardware, std::string("dark"), std::nullopt);
                      co_return quorva::diagnostics::render_full_diagnostics(input);
                    },
                    boost::asio::use_future)
                    .get();
    benchmark::DoNotOptimize(text);
    last = std::move(text);
  }
  // Proof that the listing ran: the dump's count of language models.
  const auto at = last.find("\nllm_count=");
  // 11 is the length of the searched text with its line break, so stod starts at the first digit.
  // A dump without the line gives -1.
  state.counters["llm_count"] = at == std::string::npos ? -1 : std::stod(last.substr(at + 11));
}
BENCHMARK(BM_FullDiagnosticsFiftyModels)->Unit(benchmark::kMillisecond)->UseRealTime();
// A namespace-scope constant, so that the declaration is made during static initialisation, before
// the benchmarks run.
const bool declared = quorva::bench::declare(
    {.run = "BM_FullDiagnosticsFiftyModels", .name = "full_diagnostics.fifty_models", .target = "<150"});

}  // namespace
