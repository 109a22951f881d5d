#include "network/connection_state.hpp"

namespace quorva::network {

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::idle: return "idle";
    case ConnectionState::starting: return "starting";
    case ConnectionState::waiting_for_peer: return "waiting_for_peer";
    case ConnectionState::connected: return "connected";
    case ConnectionState::stopping: return "stopping";
    case ConnectionState::failed: return "failed";
  }
  return "idle";
}

void PeerDescriptor::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("device_id").string(device_id);
  w.key("display_name").string(display_name);
  w.key("opened_at").unsigned_integer(opened_at);
  w.end_object();
}

}  // namespace quorva::network
