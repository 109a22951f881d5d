#pragma once
// The rule that a status event is sent only when its payload differs from the last one sent.

#include <mutex>
#include <optional>
#include <string_view>

#include "diagnostics/log.hpp"
#include "runtime/app_handle.hpp"
#include "storage/json.hpp"

namespace quorva::runtime {

// The last payload of one event that was sent successfully.
template <class Payload>
struct EmitSlot {
  std::mutex mutex;
  std::optional<Payload> last;

  std::optional<Payload> snapshot() {
    std::lock_guard lock(mutex);
    return last;
  }
};

// Sends `event` unless the slot already holds an equal payload. The slot's lock is held across the send so
// the stored payload always matches the last one delivered; a failed send leaves the slot as it was, so
// the same payload is tried again next time. Returns true when the event was sent.
template <class Payload>
bool emit_if_changed(AppHandle& app, EmitSlot<Payload>& slot, std::string_view event, const Payload& payload) {
  std::lock_guard lock(slot.mutex);
  if (slot.last && *slot.last == payload) return false;
  auto sent = app.emit(event, storage::json::to_compact(payload));
  if (!sent) {
    log::debug("quorva_desktop_lib::runtime", "runtime-pulse emit failed",
               {{"event", event}, {"error", sent.error()}});
    return false;
  }
  slot.last = payload;
  return true;
}

}  // namespace quorva::runtime
