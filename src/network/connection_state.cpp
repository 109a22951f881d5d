/*
 * Gives connection states their wire names and keeps the shared status in step with phones that
 * come and go. Both reporter methods change the record under its lock, copy state and peers there,
 * and publish the copy after unlocking, so the two values published always belong together.
 */
#include "network/connection_state.hpp"

#include <algorithm>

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

boost::asio::awaitable<void> BridgeStatusReporter::mark_peer_connected(PeerDescriptor peer) const {
  ConnectionState state;
  std::vector<PeerDescriptor> peers;
  {
    auto guard = co_await status->lock();
    guard->state = ConnectionState::connected;
    auto same = std::find_if(guard->peers.begin(), guard->peers.end(),
                             [&](const PeerDescriptor& p) { return p.device_id == peer.device_id; });
    // If A, B and then A again connect, the list stays A, B. A second entry for A would change the
    // order that peer_display_name relies on.
    if (same != guard->peers.end())
      same->display_name = peer.display_name;
    else
      guard->peers.push_back(std::move(peer));
    state = guard->state;
    peers = guard->peers;
  }
  if (publisher) publisher(state, std::move(peers));
}

boost::asio::awaitable<void> BridgeStatusReporter::mark_peer_disconnected(std::string device_id) const {
  ConnectionState state;
  std::vector<PeerDescriptor> peers;
  {
    auto guard = co_await status->lock();
    std::erase_if(guard->peers, [&](const PeerDescriptor& p) { return p.device_id == device_id; });
    // Only connected falls back to waiting_for_peer. A session that ends after the bridge was
    // stopped leaves idle as it is.
    if (guard->peers.empty() && guard->state == ConnectionState::connected)
      guard->state = ConnectionState::waiting_for_peer;
    state = guard->state;
    peers = guard->peers;
  }
  if (publisher) publisher(state, std::move(peers));
}

}  // namespace quorva::network
