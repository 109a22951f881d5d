/*
 * Reads one factor from the environment and stretches waits by it: deadline_in goes through
 * scaled, and eventually polls against such a deadline.
 */
#include "support/time_scale.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorva::testing {

double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUORVA_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number: "2x" gives 1, as do "inf" and "nan", which strtod accepts.
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return 1.0;
    return value;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  // Rounded up: 5 ms at 0.5 gives 3.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(d.count() * time_scale())));
}

std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + scaled(d);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto until = deadline_in(timeout);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look, which also covers a zero timeout.
  return pred();
}

}  // namespace quorva::testing
