// What every benchmark shares with scripts/bench.sh: one machine-readable line per figure, beside the
// benchmark's own human output, and the short mode that CTest runs.
//
//   FIGURE name=<id> value=<number> unit=<unit> anchor=<number | @<figure id> | -> target=<expression | ->
//
// The anchor is what the same work costs a reference tool measured in the same run (curl, openssl speed,
// the stand-in alone); "@<id>" names a figure that another program of the same bench.sh pass prints (the empty
// window's start, for instance). A target is "<N", "<=N", ">N" or ">=N" on the value, or the same with a
// trailing "x" on value / anchor ("<=1.3x", ">=0.9x"). When a program prints a name twice, the last line counts.
//
// Short mode: "--short" anywhere in the arguments. A benchmark then runs a few iterations on tiny sizes and
// checks no target, so that CTest notices a benchmark that breaks without waiting for a figure.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::bench {

// Read from /proc/self/cmdline, so that static registrations (a benchmark's Iterations()) can ask too.
inline bool short_mode() {
  static const bool on = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg == "--short") return true;
    return false;
  }();
  return on;
}

template <class T>
T pick(T full, T short_value) {
  return short_mode() ? short_value : full;
}

// In short mode, replaces the arguments after the program's name by `tiny` ("--short" goes with them), for
// a main() that reads positional sizes.
inline void short_arguments(int& argc, char**& argv, std::vector<const char*> tiny) {
  if (!short_mode()) return;
  static std::vector<char*> args;
  args.assign(1, argv[0]);
  for (const char* a : tiny) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
}

// Words in a name or unit would split the line: they are joined with '_'. A field ends at a blank, and
// only its first '=' separates, so ">=0.9x" stays as it is.
inline std::string figure_word(std::string_view text) {
  std::string out(text.empty() ? "-" : text);
  for (char& c : out)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return out;
}

inline std::string figure_number(double v) {
  if (!std::isfinite(v)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

inline void figure(std::string_view name, double value, std::string_view unit, std::optional<double> anchor = {},
                   std::string_view target = "-") {
  std::fflush(stdout);
  std::printf("FIGURE name=%s value=%s unit=%s anchor=%s target=%s\n", figure_word(name).c_str(),
              figure_number(value).c_str(), figure_word(unit).c_str(),
              anchor ? figure_number(*anchor).c_str() : "-", figure_word(target).c_str());
  std::fflush(stdout);
}

// An anchor that another program of the same pass measures ("@<figure id>").
inline void figure_against(std::string_view name, double value, std::string_view unit,
                           std::string_view anchor_figure, std::string_view target) {
  std::fflush(stdout);
  std::printf("FIGURE name=%s value=%s unit=%s anchor=@%s target=%s\n", figure_word(name).c_str(),
              figure_number(value).c_str(), figure_word(unit).c_str(), figure_word(anchor_figure).c_str(),
              figure_word(target).c_str());
  std::fflush(stdout);
}

}  // namespace quorva::bench
