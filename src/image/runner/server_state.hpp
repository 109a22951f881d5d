#pragma once
// The resident image server's slot and warm markers, as one record the image context owns.
//
// Lock order: warm_lock before resident. warm_lock is held for a whole warm (readiness included), resident
// only briefly, except by teardown across its kill wait. teardown does not take warm_lock; it bumps the
// activation epoch instead, and a warm that sees the epoch moved kills its child rather than install it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"
#include "runtime/process.hpp"
#include "runtime/watch.hpp"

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

// The one resident server. Dropping it kills the process.
struct ResidentServer {
  runtime::process::Child child;
  runtime::process::ExitWatch exit;
  std::string model_id;
};

struct ServerState {
  runtime::AsyncMutex<std::optional<ResidentServer>> resident;
  runtime::AsyncMutex<> warm_lock;
  // Bumped at every settle; a waiter takes its watcher before it reads the warming id.
  runtime::WatchCell<std::uint64_t> warm_settled{0};
  std::atomic<std::uint64_t> settles{0};
  std::atomic<bool> model_warming{false};
  std::atomic<bool> model_present{false};
  // The missing program is logged once per context.
  std::atomic<bool> logged_missing{false};
  // Moved by every teardown.
  std::atomic<std::uint64_t> activation_epoch{0};
  std::mutex warming_id_mutex;
  std::optional<std::string> warming_id;
};

}  // namespace quorva::image::runner::server_supervisor
