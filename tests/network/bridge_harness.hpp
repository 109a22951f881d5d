#pragma once
// The core booted on a temp home with an in-memory secret store and a recording window, the bridge service
// on a free loopback port with short time-outs and a fake mDNS advertiser, and helpers to pair test phones.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "network/paired_devices.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/transport/rate_limit.hpp"
#include "network/bridge_service.hpp"
#include "network/pairing.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "storage/chunked.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/test_phone.hpp"

namespace quorva::testing {

// Stands in for the Avahi adapter: counts calls and fails when told to.
class FakeAdvertiser final : public network::Advertiser {
 public:
  boost::asio::awaitable<std::expected<void, network::lan::LanError>> start(std::string key) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    last_key_ = key;
    if (fail_) co_return std::unexpected(*fail_);
    registered_ = true;
    co_return std::expected<void, network::lan::LanError>{};
  }
  boost::asio::awaitable<void> stop() override {
    std::lock_guard lock(mutex_);
    if (registered_) ++withdrawals_;
    registered_ = false;
    co_return;
  }
  void fail_with(network::lan::LanError::Kind kind, std::string text) {
    std::lock_guard lock(mutex_);
    fail_ = network::lan::LanError{kind, std::move(text)};
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int withdrawals() const {
    std::lock_guard lock(mutex_);
    return withdrawals_;
  }
  bool registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::string last_key() const {
    std::lock_guard lock(mutex_);
    return last_key_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<network::lan::LanError> fail_;
  int starts_ = 0;
  int withdrawals_ = 0;
  bool registered_ = false;
  std::string last_key_;
};

// A loopback port of the test's own (testing::reserve_port: below the ephemeral range and locked, so no other
// test or connection is given it before the bridge listens there); 0 when none could be had.
inline std::uint16_t free_port() { return quorva::testing::reserve_port().value_or(0); }

inline network::Endpoints short_endpoints() {
  network::Endpoints e;
  e.handshake_deadline = std::chrono::seconds(5);
  e.accept_stop_wait = std::chrono::seconds(2);
  e.accept_abort_wait = std::chrono::milliseconds(500);
  e.session_drain_wait = std::chrono::seconds(2);
  e.session_close_wait = std::chrono::seconds(2);
  return e;
}

// Waits until `pred` holds, polling; false after `wait`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct BridgeHarness {
  struct Published {
    network::ConnectionState state;
    std::vector<network::PeerDescriptor> peers;
  };

  TempHome home;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  runtime::IoRuntime rt{3};
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
  std::shared_ptr<network::BridgeService> bridge;
  std::uint16_t port = 0;
  mutable std::mutex published_mutex;
  std::vector<Published> published;

  // `kept`: the key store of an earlier run (a restart); empty: a fresh one.
  explicit BridgeHarness(network::Endpoints endpoints = short_endpoints(),
                         network::bridge::transport::Dispatcher dispatch = {}, state::BootOptions boot = {},
                         std::shared_ptr<FakeSecretStore> kept = {}) {
    if (kept) store = std::move(kept);
    clear_rate_limits();
    if (boot.runtime == nullptr) boot.runtime = &rt;
    state = state::AppState::boot(store, std::move(boot));
    state->app_handle->set(app);
    port = free_port();
    network::BridgeServiceOptions options;
    options.endpoints = endpoints;
    options.advertiser = advertiser;
    options.dispatch = std::move(dispatch);
    bridge = std::make_shared<network::BridgeService>(port, state->mdns_suffix, std::move(options));
    state->bridge = bridge;
    bridge->install_status_publisher(
        [this](network::ConnectionState s, std::vector<network::PeerDescriptor> peers) {
          std::lock_guard lock(published_mutex);
          published.push_back({s, std::move(peers)});
        });
  }

  ~BridgeHarness() {
    run(bridge->stop());
    eventually([&] { return bridge->live_connections() == 0; }, std::chrono::seconds(10));
    rt.stop();
    clear_rate_limits();
  }

  static void clear_rate_limits() {
    using namespace network::bridge::transport::rate_limit;
    handshake_rate_limit_clear(boost::asio::ip::make_address("127.0.0.1"));
    handshake_rate_limit_clear(boost::asio::ip::make_address("::1"));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  }

  std::expected<void, network::BridgeStartError> start(
      std::optional<std::string> bind = std::string("127.0.0.1")) {
    return run(bridge->start(state->bridge_runtime_context(), std::move(bind),
                             crypto::base64::encode(state->static_keypair->public_key)));
  }

  network::BridgeRuntimeContext context() const { return state->bridge_runtime_context(); }

  // What "generate_pairing_qr" does: a fresh payload for this bridge, kept as the pending pairing. Returns
  // what a phone reads from the QR code.
  QrInfo new_qr(std::optional<std::uint64_t> expires_at = std::nullopt) {
    auto bundle = network::pairing::generate_pairing_payload(state->static_keypair->public_key, port,
                                                             std::string("192.0.2.10"));
    EXPECT_TRUE(bundle.has_value());
    auto pending = bundle->pending();
    if (expires_at) pending.expires_at_unix = *expires_at;
    *state->pending_pairing->lock_blocking() = std::move(pending);
    auto info = decode_qr(bundle->payload);
    EXPECT_TRUE(info.has_value());
    if (expires_at) info->expires_at_unix = *expires_at;
    return *info;
  }

  template <class T>
  static T read_cell(const runtime::SharedMutex<T>& cell) {
    return *cell->lock_blocking();
  }
  template <class T>
  static void write_cell(const runtime::SharedMutex<T>& cell, T value) {
    *cell->lock_blocking() = std::move(value);
  }

  // Stands in for the phone's "pair_confirm": the pairing stays after the session ends, and after a restart.
  void confirm_pairing() {
    auto id = read_cell(state->unconfirmed_pairing_device);
    write_cell(state->unconfirmed_pairing_device, std::optional<std::string>());
    if (id) {
      EXPECT_TRUE(network::bridge::handlers::pairing::peer_store::clear_unconfirmed(context(), *id));
    }
  }

  // Read as the program reads them: a list of more than a few phones is kept in chunks.
  std::vector<network::paired_devices::PairedDevice> devices() const {
    storage::chunked::ChunkedSecretStore program_view(store);
    return network::paired_devices::PAIRED_DEVICES.load(program_view);
  }
  std::vector<std::string> revoked() const {
    storage::chunked::ChunkedSecretStore program_view(store);
    return network::paired_devices::REVOKED_PEER_FINGERPRINTS.load(program_view);
  }

  std::vector<RecordingAppHandle::Event> events(std::string_view name) const {
    std::vector<RecordingAppHandle::Event> out;
    for (auto& e : app->events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t count(std::string_view name) const { return events(name).size(); }
  bool wait_event(std::string_view name, std::size_t n = 1,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    return eventually([&] { return count(name) >= n; }, wait);
  }
  nlohmann::json payload(std::string_view name, std::size_t index = 0) const {
    return nlohmann::json::parse(events(name).at(index).payload);
  }

  // The download queue's rows as the window's Downloads page holds them.
  // The bytes its current run has taken in; none while nothing runs.
  std::optional<std::uint64_t> running_bytes() const {
    auto q = state->download_queue->lock_blocking();
    if (!q->running || !q->progress) return std::nullopt;
    return q->progress->load();
  }
  std::optional<downloads::queue::SlotStatus> queue_row(const std::string& id) {
    for (const auto& [slot, status] : run(downloads::queue::snapshot(state->download_queue)))
      if (slot == id) return status;
    return std::nullopt;
  }
  bool queue_idle() const { return !state->download_queue->lock_blocking()->running; }
  // Waits until the row `id` is paused and its stopped run is over: the bytes it keeps; none when it never is.
  std::optional<std::uint64_t> paused_row_bytes(const std::string& id, std::chrono::milliseconds wait) {
    std::optional<std::uint64_t> kept;
    eventually(
        [&] {
          const auto r = queue_row(id);
          if (r && r->kind == downloads::queue::SlotStatus::Kind::Paused && queue_idle()) kept = r->paused_bytes;
          return kept.has_value();
        },
        wait);
    return kept;
  }

  std::vector<Published> publications() const {
    std::lock_guard lock(published_mutex);
    return published;
  }

  // A phone paired through a fresh QR code that has sent its first frame; returns its device id. From
  // `source` (an address of 127/8) when given.
  std::string pair(TestPhone& phone, const std::string& host = "127.0.0.1", const std::string& source = {}) {
    const auto online_before = count("device:online");
    auto qr = new_qr();
    EXPECT_TRUE(phone.connect(host, qr.port, source));
    auto shook = phone.handshake(qr.desktop_static, qr.psk);
    EXPECT_TRUE(shook.has_value()) << (shook ? "" : shook.error().reason);
    EXPECT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
    EXPECT_TRUE(wait_event("device:online", online_before + 1));
    auto id = payload("device:online", online_before)["device_id"].get<std::string>();
    // The session has opened once the status lists the phone.
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : run(bridge->status_snapshot()).peers)
        if (p.device_id == id) return true;
      return false;
    }));
    return id;
  }
};

}  // namespace quorva::testing
