/*
 * Passes events to the window and messages to the phones, dropping the send results; bytes that
 * aren't valid UTF-8 are replaced in the window's payload instead of throwing.
 */
#include "operations/context.hpp"

#include <utility>

namespace quorva::operations {

void emit_window(const runtime::AppHandleCell& window, std::string_view event, const nlohmann::json& payload) {
  if (!window) return;
  const auto handle = window->get();
  if (!handle || !*handle) return;
  (void)(*handle)->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void tell_phones(const runtime::PeerBroadcast& phones, nlohmann::json message) {
  (void)phones.send(std::move(message));
}

}  // namespace quorva::operations
