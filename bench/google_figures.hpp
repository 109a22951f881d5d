// FIGURE lines (figures.hpp) for benchmarks written with Google Benchmark. Every run prints one with its
// time per iteration; a run whose figure matters is declared once, at namespace scope beside its BENCHMARK():
//
//   const bool declared = quorva::bench::declare({.run = "BM_ScanFiftyModels", .name = "model_scan.fifty_models",
//                                                 .target = "<150"});
//
// which names its figure and gives it a target, takes a counter instead of the time, or an anchor (a counter
// of the same run, or a value the program measured before the runs: set_anchor()). bench_main.cpp is the
// main() of every such benchmark; one with a main of its own ends it with run_google_benchmarks().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "figures.hpp"

namespace quorva::bench {

struct RunFigure {
  // The run's name ("BM_Clean/many_blocks"), or its leading part before a '/' ("BM_Clean" covers every run
  // of the family, each figure named <name>/<the rest of the run's name>).
  std::string run;
  std::string name;
  std::string counter = {};  // empty: the time per iteration, in the run's time unit
  std::string unit = {};     // empty: the run's time unit for the time, "-" for a counter
  std::string target = "-";
  std::string anchor_counter = {};     // a counter of the same run
  std::optional<double> anchor = {};   // or a fixed value (set_anchor() replaces it)
  std::string anchor_figure = {};      // or a figure of another program of the same pass
  double scale = 1;                    // applied to the value and to an anchor counter (bytes/s -> MB/s)
};

bool declare(RunFigure figure);

// For an anchor measured in main() before the runs (openssl speed, for instance).
void set_anchor(std::string_view figure_name, double value);

// Takes "--short" out of the arguments (and asks Google Benchmark for a tiny minimum time instead), runs
// every benchmark with the FIGURE lines, and answers the exit status: 1 when a run reported an error, so a
// broken benchmark fails its CTest entry.
int run_google_benchmarks(int argc, char** argv);

}  // namespace quorva::bench
