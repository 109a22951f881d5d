/*
 * Turns the window's bridge status and round-trip time into JSON objects, and builds the status
 * payload from a state and its peers.
 */
#include "network/bridge_status_events.hpp"

namespace quorva::network {

void BridgeStatusChangedPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("state").string(to_string(state));
  w.key("peer_display_name").string_or_null(peer_display_name);
  w.key("peers").begin_array();
  for (const auto& p : peers) p.write(w);
  w.end_array();
  w.end_object();
}

BridgeStatusChangedPayload BridgeStatusChangedPayload::from(ConnectionState state,
                                                             std::vector<PeerDescriptor> peers) {
  BridgeStatusChangedPayload p{state, std::nullopt, std::move(peers)};
  // Reads p.peers because the parameter has already been moved from. Without peers the name stays
  // empty and is written as null.
  if (!p.peers.empty()) p.peer_display_name = p.peers.front().display_name;
  return p;
}

void PeerRttPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("rtt_ms").unsigned_integer(rtt_ms);
  w.end_object();
}

}  // namespace quorva::network
