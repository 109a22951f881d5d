#pragma once
// The bridge's connection state and the phones connected to it, as the window sees them.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/json.hpp"

namespace quorva::network {

enum class ConnectionState : std::uint8_t { idle, starting, waiting_for_peer, connected, stopping, failed };

// "idle", "starting", "waiting_for_peer", "connected", "stopping", "failed"
std::string_view to_string(ConnectionState state);

struct PeerDescriptor {
  std::string device_id;
  std::string display_name;
  std::uint64_t opened_at = 0;  // seconds since the UNIX epoch

  friend bool operator==(const PeerDescriptor&, const PeerDescriptor&) = default;
  void write(storage::json::Writer& w) const;
};

}  // namespace quorva::network
