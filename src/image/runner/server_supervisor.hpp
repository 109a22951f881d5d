#pragma once
// The resident image server (sd-server): its shutdown on the quit path. Starting and warming come with the
// image runner.

#include <string_view>

namespace quorva::image::runner::server_supervisor {

// Whether an image model is loaded in the resident server.
enum class ImageWarmState { idle, warming, warm };

// "idle", "warming", "warm".
constexpr std::string_view to_string(ImageWarmState state) {
  switch (state) {
    case ImageWarmState::idle: return "idle";
    case ImageWarmState::warming: return "warming";
    case ImageWarmState::warm: return "warm";
  }
  return "idle";
}

// Quit path: takes the resident server's slot (blocking this thread), starts killing a recorded server
// without waiting for it, clears the warm flag, empties the slot and wakes every task waiting for a warm-up.
// Only for threads outside the async run time (the main thread).
void teardown_blocking();

}  // namespace quorva::image::runner::server_supervisor
