#pragma once
// The bridge's connection state and the phones connected to it, as the window sees them, and the reporter
// through which sessions mark phones connected and disconnected.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async_mutex.hpp"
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

// Told of every change of the state or the peers, after the status lock is released, from whichever task made
// the change; calls may arrive in any order.
using BridgeStatusPublisher = std::function<void(ConnectionState, std::vector<PeerDescriptor>)>;

// Held by the bridge service and shared with every reporter. Peers are in the order they connected.
struct BridgeServiceStatus {
  ConnectionState state = ConnectionState::idle;
  std::vector<PeerDescriptor> peers;
};

using SharedBridgeStatus = std::shared_ptr<runtime::AsyncMutex<BridgeServiceStatus>>;

// What a connection needs to report itself: the service's status cell and the publisher installed when the
// service started (empty for none).
class BridgeStatusReporter {
 public:
  BridgeStatusReporter(SharedBridgeStatus status_cell, BridgeStatusPublisher publisher_fn)
      : status(std::move(status_cell)), publisher(std::move(publisher_fn)) {}

  // State connected; a device already listed only gets the new display name (its place and opened_at stay).
  boost::asio::awaitable<void> mark_peer_connected(PeerDescriptor peer) const;
  // Removes the device's entries; the last one gone while connected means waiting_for_peer.
  boost::asio::awaitable<void> mark_peer_disconnected(std::string device_id) const;

  SharedBridgeStatus status;
  BridgeStatusPublisher publisher;
};

}  // namespace quorva::network
