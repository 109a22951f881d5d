#pragma once
// A warning that a periodic service meets on every tick (an engine that cannot start, a probe that keeps
// failing) would fill the log with the same line every few seconds. This one says it the first time, then at
// most one line every ten minutes with how often it came back since the line before ("repeated"), and one
// line when it clears. Another cause is another warning: said at once.
//
//   diagnostics::RepeatedWarning warning;
//   warning.occurred(kTarget, "starting", "engine watcher recovery", {{"count", n}});   // each failed tick
//   warning.cleared(kTarget, "engine watcher recovered");                                // the first good tick
//
// Time is the caller's to give (a steady clock; tests pass their own). Safe to share between tasks.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/log.hpp"

namespace quorva::diagnostics {

class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::minutes(10);

  explicit RepeatedWarning(Clock::duration every = kEvery) : every_(every) {}

  // One more occurrence of the warning `message` for `cause`. Logs it (with `fields`, under `target`) when it
  // is new, or when `every` has passed since its last line (then with "repeated": the occurrences not said
  // since).
  void occurred(std::string_view target, std::string_view cause, std::string_view message, log::Fields fields = {},
                Clock::time_point now = Clock::now());
  // The warning's cause is gone: logs `message` at info level (with "cause" and "occurrences", all of them)
  // when one was outstanding; nothing otherwise.
  void cleared(std::string_view target, std::string_view message);

  // The cause outstanding, if any.
  std::optional<std::string> outstanding() const;

 private:
  struct Outstanding {
    std::string cause;
    Clock::time_point last_line;
    std::uint64_t occurrences = 0;
    std::uint64_t unsaid = 0;
  };

  const Clock::duration every_;
  mutable std::mutex mutex_;
  std::optional<Outstanding> outstanding_;
};

}  // namespace quorva::diagnostics
