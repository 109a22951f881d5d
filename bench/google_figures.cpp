/*
 * Turns the results of Google Benchmark into FIGURE lines beside the usual console output.
 * Benchmarks put their figures into a registry guarded by a mutex, and run_google_benchmarks then
 * runs them with a reporter that looks up each finished run there by its plain name. A match is
 * printed under the declared name with its unit, scale, anchor and target; a run without one
 * appears under the program's name. An anchor measured at run time must be set before its run is
 * reported. A failed run or a missing counter makes the exit code 1.
 */
#include "google_figures.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace quorva::bench {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<RunFigure> figures;
};

// Built on first use, because declare() is called from static initialisers of other source files,
// whose order against this one is not fixed.
Registry& registry() {
  static Registry r;
  return r;
}

// The run's name without the parts that say how it was run, so a figure keeps its name in every mode.
std::string plain_name(const std::string& run) {
  std::string out;
  std::size_t from = 0;
  // The last part ends at the end of the string and moves from past it, which ends the loop.
  // BM_X/64/real_time gives BM_X/64.
  while (from <= run.size()) {
    auto to = run.find('/', from);
    if (to == std::string::npos) to = run.size();
    const std::string part = run.substr(from, to - from);
    const bool how = part == "real_time" || part == "manual_time" || part.rfind("iterations:", 0) == 0 ||
                     part.rfind("min_time:", 0) == 0 || part.rfind("repeats:", 0) == 0;
    if (!how) out += (out.empty() ? "" : "/") + part;
    from = to + 1;
  }
  return out;
}

// "BM_X" covers "BM_X" and "BM_X/..."; the rest of the name, if any, is returned in `rest`.
bool covers(const std::string& declared, const std::string& run, std::string& rest) {
  if (run == declared) {
    rest.clear();
    return true;
  }
  // The slash is required so that BM_Read does not cover BM_ReadAll. It stays in rest, so a figure
  // named read becomes read/64 for the run BM_Read/64.
  if (run.size() > declared.size() && run.compare(0, declared.size(), declared) == 0 &&
      run[declared.size()] == '/') {
    rest = run.substr(declared.size());
    return true;
  }
  return false;
}

std::optional<double> counter_of(const benchmark::BenchmarkReporter::Run& run, const std::string& name) {
  const auto it = run.counters.find(name);
  if (it == run.counters.end()) return std::nullopt;
  return it->second.value;
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  // As Google Benchmark's own console output: colour on a terminal only, counters inline.
  FigureReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  // Set on a run's error or a missing counter and read after all runs for the exit code.
  bool failed = false;

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    // The console table goes through a stream and the figures through stdio. Flushing at each
    // change keeps the lines whole and in order.
    GetOutputStream().flush();
    for (const auto& run : reports) {
      if (run.run_type != Run::RT_Iteration) continue;  // aggregates of repetitions
      const std::string name = plain_name(run.benchmark_name());
      if (run.error_occurred) {
        failed = true;
        std::fflush(stdout);
        std::printf("FIGURE-ERROR name=%s message=%s\n", figure_word(program() + ":" + name).c_str(),
                    figure_word(run.error_message).c_str());
        std::fflush(stdout);
        continue;
      }
      bool declared = false;
      std::vector<RunFigure> figures;
      {
        std::lock_guard lock(registry().mutex);
        // Works on a copy, so the lock is not held while printing. Anchors set up to this moment
        // are included.
        figures = registry().figures;
      }
      for (const auto& f : figures) {
        std::string rest;
        if (!covers(f.run, name, rest)) continue;
        // The loop goes on after a match: one run may feed several figures, for example its time
        // and one of its counters.
        declared = true;
        print(run, f, f.name + rest);
      }
      if (!declared) print(run, RunFigure{.run = name, .name = name}, program() + ":" + name);
    }
  }

 private:
  // The prefix for undeclared runs: a path ending in /bench_gguf_meta gives gguf_meta.
  static std::string program() {
    std::string self = benchmark::BenchmarkReporter::Context::executable_name
                           ? benchmark::BenchmarkReporter::Context::executable_name
                           : "bench";
    if (const auto slash = self.rfind('/'); slash != std::string::npos) self.erase(0, slash + 1);
    if (self.rfind("bench_", 0) == 0) self.erase(0, 6);
    return self;
  }

  void print(const Run& run, const RunFigure& f, const std::string& figure_name) {
    std::optional<double> value;
    std::string unit = f.unit;
    if (f.counter.empty()) {
      // Without a counter the figure is the real time per iteration, in the time unit the
      // benchmark chose.
      value = run.GetAdjustedRealTime();
      if (unit.empty()) unit = benchmark::GetTimeUnitString(run.time_unit);
    } else {
      value = counter_of(run, f.counter);
      if (unit.empty()) unit = '-';
    }
    if (!value) {
      failed = true;
      std::printf("FIGURE-ERROR name=%s message=no_counter_%s\n", figure_word(figure_name).c_str(),
                  figure_word(f.counter).c_str());
      return;
    }
    const double scaled = *value * f.scale;
    // An anchor measured by another program comes first; a number or counter set beside it is then
    // not used.
    if (!f.anchor_figure.empty()) {
      figure_against(figure_name, scaled, unit, f.anchor_figure, f.target);
      return;
    }
    std::optional<double> anchor = f.anchor;
    // The anchor gets the same scale as the value, so their ratio stays right. If the run lacks
    // the counter, the fixed anchor remains.
    if (!f.anchor_counter.empty())
      if (const auto a = counter_of(run, f.anchor_counter)) anchor = *a * f.scale;
    figure(figure_name, scaled, unit, anchor, f.target);
  }
};

}  // namespace

// Returns true only so that a namespace-scope constant can be initialised with the call.
bool declare(RunFigure figure) {
  std::lock_guard lock(registry().mutex);
  registry().figures.push_back(std::move(figure));
  return true;
}

// Changes every figure declared under this name; an unknown name has no effect.
void set_anchor(std::string_view figure_name, double value) {
  std::lock_guard lock(registry().mutex);
  for (auto& f : registry().figures)
    if (f.name == figure_name) f.anchor = value;
}

int run_google_benchmarks(int argc, char** argv) {
  std::vector<char*> args;
  // Static and writable, since the library takes plain char pointers and may keep them.
  static char tiny_time[] = "--benchmark_min_time=0.01";
  // Google Benchmark does not know --short and would report it as unrecognised, which ends the
  // program with 1.
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) != "--short") args.push_back(argv[i]);
  if (short_mode()) args.push_back(tiny_time);
  // Counted before the closing null pointer is added, as argc does not include it.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout.flush();
  std::fflush(stdout);
  return reporter.failed ? 1 : 0;
}

}  // namespace quorva::bench
