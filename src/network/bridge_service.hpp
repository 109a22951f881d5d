#pragma once
// The LAN bridge service: starts and stops the listeners and the mDNS advertisement, holds the bridge's
// connection state and connected phones, and hands every change of them to the installed status publisher
// (the shell turns it into "bridge_status:changed"). Created stopped at boot with the configured port and
// the mDNS instance suffix; started by the set-up step and the desktop commands.
//
// Starts and stops run under one lifecycle lock, so they never interleave. Stopping ends accepting and
// withdraws the advertisement; sessions already open go on until their phones close them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/bridge/transport/bridge_server.hpp"
#include "network/bridge/transport/server_config.hpp"
#include "network/bridge/transport/session_registry.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/connection_state.hpp"
#include "network/endpoints.hpp"
#include "network/lan.hpp"
#include "runtime/async_mutex.hpp"

namespace quorva::network {

struct BridgeStartError {
  enum class Kind : std::uint8_t { listener, lan };
  Kind kind;
  std::string text;

  // "TCP listener failed: ...", "LAN adapter failed: ..."
  std::string display() const;
  std::string_view code() const;  // "listener", "lan"
};

// What the service needs of the mDNS advertisement. The production one is the Avahi adapter; tests put a
// fake in its place.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // Registers the record with the Noise public key (standard Base64). `unavailable` when no daemon answers.
  virtual boost::asio::awaitable<std::expected<void, lan::LanError>> start(
      std::string noise_public_key_b64) = 0;
  // Withdraws the record; never fails; nothing happens when none is registered.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The Avahi adapter behind the Advertiser interface.
std::shared_ptr<Advertiser> make_lan_advertiser(std::string instance_name, std::uint16_t port);

struct BridgeServiceOptions {
  Endpoints endpoints{};
  std::shared_ptr<Advertiser> advertiser;  // empty: the Avahi adapter
  bridge::transport::Dispatcher dispatch;  // empty: the router
};

class BridgeService {
 public:
  // The mDNS instance name is "quorva-desktop-" followed by the suffix.
  BridgeService(std::uint16_t port, std::string mdns_suffix);
  BridgeService(std::uint16_t port, std::string mdns_suffix, BridgeServiceOptions options);
  ~BridgeService();
  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& instance_name() const { return instance_name_; }
  const Endpoints& endpoints() const { return options_.endpoints; }

  // Starts the listeners and the advertisement, or confirms that the bridge runs. `bind_address` is the
  // setting `bridge_bind_address` (absent when empty); the key goes into the mDNS record. Without an
  // avahi-daemon the bridge runs unadvertised (WARN "mDNS unavailable"); a registration the daemon refuses
  // shuts the listeners down again and fails.
  boost::asio::awaitable<std::expected<void, BridgeStartError>> start(BridgeRuntimeContext context,
                                                                      std::optional<std::string> bind_address,
                                                                      std::string noise_public_key_b64);
  // Stopping, then idle: no new connections, no advertisement. Never fails.
  boost::asio::awaitable<void> stop();

  // Replaces the state and the peers, then publishes them.
  boost::asio::awaitable<void> set_state(ConnectionState state, std::vector<PeerDescriptor> peers);
  // The display name of the phone that connected first, or none.
  boost::asio::awaitable<std::optional<std::string>> peer_display_name();
  // A copy of the status record, for the commands that report the bridge.
  boost::asio::awaitable<BridgeServiceStatus> status_snapshot();
  const SharedBridgeStatus& status() const { return status_; }
  boost::asio::awaitable<bool> is_running();
  // (label, local address) of each listener while running.
  boost::asio::awaitable<std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>>> listening();

  // Ends every open session of one phone (after it was removed or revoked) and waits for their teardown,
  // each at most the session close wait. Returns how many sessions were open. Works while stopped too.
  boost::asio::awaitable<std::size_t> close_device_sessions(std::string device_id);
  std::size_t open_sessions() const { return sessions_->size(); }
  // Connection tasks still running, admissions included.
  std::size_t live_connections() const { return sessions_->live_connections(); }

  BridgeStatusPublisher current_publisher() const;  // empty when none is installed
  void install_status_publisher(BridgeStatusPublisher publisher);

 private:
  std::uint16_t port_;
  std::string instance_name_;
  BridgeServiceOptions options_;
  SharedBridgeStatus status_;
  std::shared_ptr<bridge::transport::SessionRegistry> sessions_;
  runtime::AsyncMutex<std::optional<bridge::transport::BridgeServerHandle>> server_;
  runtime::AsyncMutex<> lifecycle_lock_;
  mutable std::mutex publisher_mutex_;
  BridgeStatusPublisher publisher_;
};

}  // namespace quorva::network
