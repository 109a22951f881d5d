// The event log on the calling thread while the file writer runs, and bursts of 150,000 lines against the
// 128,000-line queue (the "dropped" counter says how many new lines the full queue refused).
// Standard error is sent to /dev/null so the terminal does not set the pace.
// area: diagnostics
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "diagnostics/init.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
namespace diag = quorva::diagnostics;

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-log-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    ::setenv("NO_COLOR", "1", 1);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Outputs for one benchmark: both (as `diagnostics::init` sets them up) or the file alone.
class Outputs {
 public:
  explicit Outputs(bool with_stderr) {
    const auto dir = scratch().dir / (with_stderr ? "both" : "file");
    // No size limit: the figures are of writing lines, not of leaving them out.
    constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
    diag::log_output::DailyFileOptions options{dir};
    options.limits = {kNoLimit, kNoLimit};
    file_ = *diag::log_output::DailyFileOutput::open(std::move(options), std::chrono::system_clock::now());
    auto err = with_stderr ? diag::log_output::make_stderr_output(false) : nullptr;
    log::set_sink(std::make_shared<diag::log_output::StandardOutputs>(err, file_));
  }
  ~Outputs() {
    log::set_sink(nullptr);
    file_->stop();
  }
  diag::log_output::DailyFileOutput& file() { return *file_; }

 private:
  std::shared_ptr<diag::log_output::DailyFileOutput> file_;
};

void log_three_fields(std::uint64_t i) {
  log::info("quorva_desktop_lib::network::bridge", "frame sent",
            {{"request_id", i}, {"type", "token"}, {"queued", true}});
}

std::unique_ptr<Outputs> g_shared;  // set up and torn down by thread 0; the loop's start and end are barriers

void BM_LogCallThreeFields(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = std::make_unique<Outputs>(state.range(0) != 0);
  std::uint64_t i = 0;
  for (auto _ : state) log_three_fields(i++);
  if (state.thread_index() == 0) {
    g_shared->file().flush();
    state.counters["dropped"] = static_cast<double>(g_shared->file().dropped());
    g_shared.reset();
  }
  state.SetLabel(state.range(0) != 0 ? "stderr(/dev/null)+file" : "file only");
}
BENCHMARK(BM_LogCallThreeFields)->Arg(1)->Arg(0)->ThreadRange(1, 4)->UseRealTime();

void BM_FilteredOutDebugCall(benchmark::State& state) {
  Outputs outputs(true);
  std::uint64_t i = 0;
  for (auto _ : state) log::debug("quorva_desktop_lib::network::bridge", "frame detail", {{"request_id", i++}});
}
BENCHMARK(BM_FilteredOutDebugCall);

void BM_Burst150k(benchmark::State& state) {
  constexpr std::uint64_t kBurst = 150'000;
  Outputs outputs(state.range(0) != 0);
  std::uint64_t dropped_total = 0;
  for (auto _ : state) {
    const auto before = outputs.file().dropped();
    for (std::uint64_t i = 0; i < kBurst; ++i) log_three_fields(i);
    state.PauseTiming();
    dropped_total += outputs.file().dropped() - before;
    outputs.file().flush();
    state.ResumeTiming();
  }
  state.counters["dropped_per_burst"] = static_cast<double>(dropped_total) / static_cast<double>(state.iterations());
  state.counters["lines"] = benchmark::Counter(static_cast<double>(kBurst * state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) != 0 ? "stderr(/dev/null)+file" : "file only");
}
BENCHMARK(BM_Burst150k)->Arg(1)->Arg(0)->Iterations(quorva::bench::pick(5, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
