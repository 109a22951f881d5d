#pragma once
// Deadlines for tests' waits, stretched by one factor for a slow or loaded machine: QUORVA_TEST_TIME_SCALE (a
// positive number, 1 when unset or not a number), read once. Only tests read it. It stretches how long a test
// waits for something to happen, never how long it pauses: a fake server's pace, the product's own time-outs
// and the length of a "nothing happens" window stay as written.

#include <chrono>
#include <functional>

namespace quorva::testing {

double time_scale();

// `d` times the scale (a scale below 1 shortens it, which finds waits that only just fit).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// The moment `d` (scaled) from now.
std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds d);

// Polls `pred` every `poll` until it holds or `timeout` (scaled) passes; returns its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace quorva::testing
