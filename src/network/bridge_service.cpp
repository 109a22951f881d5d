/*
 * Runs the bridge's life cycle: a start binds the listeners, spawns the server and then advertises
 * it, and a stop undoes both. The server slot says whether the bridge runs, while the status
 * record holds what the window is shown; each has its own lock, taken in short blocks inside the
 * lifecycle lock. Status changes made here go through set_state, and connections report theirs
 * through a reporter on the same record. The session registry belongs to the service and not to a
 * server, so it outlasts restarts.
 */
#include "network/bridge_service.hpp"

#include "diagnostics/log.hpp"

namespace quorva::network {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network";

std::vector<PeerDescriptor> no_peers() {
  return std::vector<PeerDescriptor>();
}

// Owns one adapter for its whole life, so stop reaches the same adapter that start registered
// with.
class LanAdvertiser final : public Advertiser {
 public:
  LanAdvertiser(std::string instance_name, std::uint16_t port) : adapter_(std::move(instance_name), port) {}

  boost::asio::awaitable<std::expected<void, lan::LanError>> start(std::string key) override {
    co_return co_await adapter_.start(std::move(key));
  }
  boost::asio::awaitable<void> stop() override { co_await adapter_.stop(); }

 private:
  lan::LanAdapter adapter_;
};

}  // namespace

std::string BridgeStartError::display() const {
  switch (kind) {
    case Kind::listener: return "TCP listener failed: " + text;
    case Kind::lan: return "LAN adapter failed: " + text;
  }
  // Reached only by a kind outside the enumerators, which then reads as a listener failure.
  return "TCP listener failed: " + text;
}

std::string_view BridgeStartError::code() const {
  return kind == Kind::lan ? "lan" : "listener";
}

std::shared_ptr<Advertiser> make_lan_advertiser(std::string instance_name, std::uint16_t port) {
  return std::make_shared<LanAdvertiser>(std::move(instance_name), port);
}

BridgeService::BridgeService(std::uint16_t port, std::string mdns_suffix)
    : BridgeService(port, std::move(mdns_suffix), BridgeServiceOptions{}) {}

BridgeService::BridgeService(std::uint16_t port, std::string mdns_suffix, BridgeServiceOptions options)
    : port_(port),
      instance_name_("quorva-desktop-" + std::move(mdns_suffix)),
      options_(std::move(options)),
      status_(std::make_shared<runtime::AsyncMutex<BridgeServiceStatus>>()),
      sessions_(std::make_shared<bridge::transport::SessionRegistry>()) {
  // Filled in here so that start and stop can call the advertiser without a null check.
  if (!options_.advertiser) options_.advertiser = make_lan_advertiser(instance_name_, port_);
}

BridgeService::~BridgeService() = default;

BridgeStatusPublisher BridgeService::current_publisher() const {
  std::lock_guard lock(publisher_mutex_);
  return publisher_;
}

void BridgeService::install_status_publisher(BridgeStatusPublisher publisher) {
  std::lock_guard lock(publisher_mutex_);
  publisher_ = std::move(publisher);
}

boost::asio::awaitable<void> BridgeService::set_state(ConnectionState state,
                                                      std::vector<PeerDescriptor> peers) {
  std::vector<PeerDescriptor> copy;
  {
    auto status = co_await status_->lock();
    status->state = state;
    status->peers = std::move(peers);
    copy = status->peers;
  }
  // Runs after the status lock is released, hence the copy of the peers. The publisher is a copy
  // too, so it may install another one without deadlocking on publisher_mutex_.
  if (auto publish = current_publisher()) publish(state, std::move(copy));
}

boost::asio::awaitable<std::optional<std::string>> BridgeService::peer_display_name() {
  auto status = co_await status_->lock();
  if (status->peers.empty()) co_return std::nullopt;
  co_return status->peers.front().display_name;
}

boost::asio::awaitable<BridgeServiceStatus> BridgeService::status_snapshot() {
  auto status = co_await status_->lock();
  co_return *status;
}

// Goes by the server slot and not by the connection state, which sessions also change.
boost::asio::awaitable<bool> BridgeService::is_running() {
  auto server = co_await server_.lock();
  co_return server->has_value();
}

boost::asio::awaitable<std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>>>
BridgeService::listening() {
  auto server = co_await server_.lock();
  if (!*server) co_return std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>>{};
  co_return (*server)->bound();
}

boost::asio::awaitable<std::size_t> BridgeService::close_device_sessions(std::string device_id) {
  co_return co_await sessions_->close_device(std::move(device_id), options_.endpoints.session_close_wait);
}

// The lifecycle lock is held to the end, across every wait, so a stop called meanwhile begins only
// after this start has finished. Advertising comes last: a failed bind returns before the
// advertiser is touched, and phones are not pointed at a port nobody listens on.
boost::asio::awaitable<std::expected<void, BridgeStartError>> BridgeService::start(
    BridgeRuntimeContext context, std::optional<std::string> bind_address, std::string noise_public_key_b64) {
  auto lifecycle = co_await lifecycle_lock_.lock();

  bool running = false;
  {
    auto server = co_await server_.lock();
    running = server->has_value();
  }
  // For a running bridge the new context, bind address and key are ignored and the call succeeds.
  if (running) {
    ConnectionState state;
    {
      auto status = co_await status_->lock();
      state = status->state;
    }
    // A connected state is left alone, because setting it anew would empty the list of phones.
    if (state != ConnectionState::connected)
      co_await set_state(ConnectionState::waiting_for_peer, no_peers());
    co_return std::expected<void, BridgeStartError>{};
  }

  // Kept for the bind failure below, which may have to put this status back.
  BridgeServiceStatus previous;
  {
    auto status = co_await status_->lock();
    previous = *status;
  }

  if (context.active_image_model_id && context.settings) {
    bool empty = false;
    {
      auto live = co_await context.active_image_model_id->read();
      empty = !live->has_value();
    }
    if (empty) {
      std::optional<std::string> configured;
      {
        auto settings = co_await context.settings->read();
        configured = settings->active_image_model_id;
      }
      // The cell was unlocked while the settings were read, so it is checked again under the write
      // lock; a model chosen in between wins over the configured one.
      auto live = co_await context.active_image_model_id->write();
      if (!*live) *live = std::move(configured);
    }
  }

  // The reporter keeps the publisher installed at this moment. One installed later reaches
  // set_state at once, but the connections of this server only after another start. The context is
  // moved into bind below, so it must be complete by then.
  context.status_reporter = std::make_shared<BridgeStatusReporter>(status_, current_publisher());
  context.endpoints = std::make_shared<const Endpoints>(options_.endpoints);

  bridge::transport::ServerConfig config{options_.endpoints, options_.dispatch, sessions_};
  auto bound = co_await bridge::transport::BridgeServer::bind(port_, std::move(bind_address),
                                                              std::move(context), std::move(config));
  if (!bound) {
    const std::string error = bound.error().display();
    log::warn(kTarget, "bridge listener bind failed", {{"error", error}, {"port", port_}});
    // A status of waiting or connected survives a failed bind and is published again with its
    // peers. Any other, idle for example, turns into failed with no peers.
    if (previous.state == ConnectionState::waiting_for_peer || previous.state == ConnectionState::connected)
      co_await set_state(previous.state, std::move(previous.peers));
    else
      co_await set_state(ConnectionState::failed, no_peers());
    co_return std::unexpected(BridgeStartError{BridgeStartError::Kind::listener, error});
  }
  {
    auto handle = std::move(*bound).spawn();
    auto server = co_await server_.lock();
    server->emplace(std::move(handle));
  }
  co_await set_state(ConnectionState::waiting_for_peer, no_peers());

  auto advertised = co_await options_.advertiser->start(std::move(noise_public_key_b64));
  if (!advertised) {
    // Only an unavailable daemon is tolerated: the listeners stay up and the start counts as a
    // success. Any other error takes the server down again.
    if (advertised.error().kind == lan::LanError::Kind::unavailable) {
      // Phones can still pair with the host and port of the QR payload.
      log::warn(kTarget, "mDNS unavailable", {{"error", advertised.error().text}});
      co_return std::expected<void, BridgeStartError>{};
    }
    log::warn(kTarget, "LAN bring-up failed", {{"error", advertised.error().text}});
    {
      auto server = co_await server_.lock();
      if (*server) {
        // The slot is emptied before the wait, but its lock is held until the shutdown is done.
        // Calls to is_running and listening wait that long and then find no server.
        auto handle = std::move(**server);
        server->reset();
        co_await std::move(handle).shutdown();
      }
    }
    co_await set_state(ConnectionState::failed, no_peers());
    // An error text of "refused" is displayed as "LAN adapter failed: mDNS error: refused".
    co_return std::unexpected(
        BridgeStartError{BridgeStartError::Kind::lan, "mDNS error: " + advertised.error().text});
  }
  co_return std::expected<void, BridgeStartError>{};
}

boost::asio::awaitable<void> BridgeService::stop() {
  auto lifecycle = co_await lifecycle_lock_.lock();
  co_await set_state(ConnectionState::stopping, no_peers());
  {
    auto server = co_await server_.lock();
    if (*server) {
      auto handle = std::move(**server);
      server->reset();
      co_await std::move(handle).shutdown();
    }
  }
  // Called even when no server was running; the advertiser has to accept a stop without a
  // registration.
  co_await options_.advertiser->stop();
  co_await set_state(ConnectionState::idle, no_peers());
}

}  // namespace quorva::network
