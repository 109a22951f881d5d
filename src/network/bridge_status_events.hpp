#pragma once
// The window's bridge status events ("bridge_status:changed" and the phone's round-trip time): their payloads
// and the last one of each sent, so an unchanged status is not sent again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/connection_state.hpp"
#include "runtime/emit_slot.hpp"
#include "storage/json.hpp"

namespace quorva::network {

struct BridgeStatusChangedPayload {
  ConnectionState state = ConnectionState::idle;
  std::optional<std::string> peer_display_name;  // the first peer's
  std::vector<PeerDescriptor> peers;

  friend bool operator==(const BridgeStatusChangedPayload&, const BridgeStatusChangedPayload&) = default;
  void write(storage::json::Writer& w) const;
  static BridgeStatusChangedPayload from(ConnectionState state, std::vector<PeerDescriptor> peers);
};

struct PeerRttPayload {
  std::uint32_t rtt_ms = 0;
  friend bool operator==(const PeerRttPayload&, const PeerRttPayload&) = default;
  void write(storage::json::Writer& w) const;
};

struct BridgeLastEmitted {
  runtime::EmitSlot<BridgeStatusChangedPayload> bridge_status;
  runtime::EmitSlot<PeerRttPayload> peer_rtt;
};

}  // namespace quorva::network
