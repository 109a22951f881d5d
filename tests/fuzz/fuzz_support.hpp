#pragma once
// What the fuzz targets share: a failed property aborts (libFuzzer keeps the input), and log events are
// rendered but not printed, so a run's output stays readable.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "diagnostics/log.hpp"

namespace quorva::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

class QuietSink final : public diagnostics::log::Sink {
 public:
  void write(const diagnostics::log::Record&) override {}
};

inline void quiet_logs() {
  static const bool once = [] {
    diagnostics::log::set_sink(std::make_shared<QuietSink>());
    return true;
  }();
  (void)once;
}

}  // namespace quorva::fuzz
