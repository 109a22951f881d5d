#pragma once
// The bridge's connections: the listeners and their accept tasks (BridgeServer), the admission of every
// accepted connection through the Noise handshake (handle_connection), and the encrypted session that
// follows it (Session).
//
// Each connection runs in one task on a strand of its own; the session's writer and broadcast forwarder run
// on the same strand, so the socket is only ever touched from one place at a time. The writer alone owns
// the sending cipher and the session loop the receiving one, so a handler waiting on a full outbound queue
// never stops the queue from draining.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/noise.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/endpoints.hpp"
#include "runtime/set_once.hpp"
#include "runtime/watch.hpp"

namespace quorva::network::bridge::transport {

using boost::asio::ip::tcp;

// How a session hands one complete request to the handlers: the router in production.
using Dispatcher = std::function<boost::asio::awaitable<framing::Result<>>(
    std::string_view bytes, const BridgeRuntimeContext& context,
    const router::SessionCancelFlags& cancel_flags, const framing::OutboundSender& outbound,
    const std::optional<std::string>& device_id)>;

// The open sessions by device, so the desktop can end every session of one phone (after removing or
// revoking it). Shared by every server the bridge service starts.
class SessionRegistry {
 public:
  struct Entry {
    std::string device_id;
    std::function<void()> close;                    // asks the session to end; callable from any thread
    std::shared_ptr<runtime::SetOnce<bool>> ended;  // set once its teardown is done
  };

  std::uint64_t add(Entry entry);
  void remove(std::uint64_t id);
  std::vector<Entry> of_device(std::string_view device_id) const;
  std::size_t size() const;

  // Connection tasks still running (admissions and sessions), across every server that used this registry.
  std::size_t live_connections() const { return live_->load(); }
  const std::shared_ptr<std::atomic<std::size_t>>& live_counter() const { return live_; }

  // Asks every session of the device to end and waits until they have (each at most `wait`). Returns how
  // many sessions were asked.
  boost::asio::awaitable<std::size_t> close_device(std::string device_id, std::chrono::milliseconds wait);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// What every connection of one server shares.
struct ServerConfig {
  Endpoints endpoints{};
  Dispatcher dispatch;                        // empty: router::dispatch_frame
  std::shared_ptr<SessionRegistry> sessions;  // empty: the server makes its own
};

// One place among the connections that are accepted but not yet admitted; given back when dropped.
class UnauthenticatedSlot {
 public:
  UnauthenticatedSlot() = default;
  explicit UnauthenticatedSlot(std::shared_ptr<std::atomic<std::size_t>> counter)
      : counter_(std::move(counter)) {}
  UnauthenticatedSlot(UnauthenticatedSlot&& other) noexcept : counter_(std::move(other.counter_)) {}
  UnauthenticatedSlot& operator=(UnauthenticatedSlot&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
    }
    return *this;
  }
  ~UnauthenticatedSlot() { release(); }
  void release() {
    if (counter_) counter_->fetch_sub(1);
    counter_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

class BridgeServerHandle;

// The listeners on the bridge port, bound but not yet accepting.
class BridgeServer {
 public:
  struct Listener {
    std::string label;  // "ipv4" or "ipv6"
    tcp::acceptor acceptor;
  };

  // With a bind address: one listener on "<address>:<port>" (an IPv6 address in brackets); without: the IPv4
  // wildcard, plus the IPv6 wildcard when the host allows it. Io when the address does not parse ("invalid
  // socket address syntax") or a needed listener cannot be bound.
  static boost::asio::awaitable<framing::Result<BridgeServer>> bind(std::uint16_t port,
                                                                    std::optional<std::string> bind_address,
                                                                    BridgeRuntimeContext context,
                                                                    ServerConfig config = {});

  // Starts one accept task per listener. Does not wait for anything.
  BridgeServerHandle spawn() &&;

  const std::vector<Listener>& listeners() const { return listeners_; }

  BridgeServer(BridgeServer&&) = default;
  BridgeServer& operator=(BridgeServer&&) = default;

 private:
  BridgeServer(std::vector<Listener> listeners, BridgeRuntimeContext context,
               std::shared_ptr<ServerConfig> config)
      : listeners_(std::move(listeners)), context_(std::move(context)), config_(std::move(config)) {}

  std::vector<Listener> listeners_;
  BridgeRuntimeContext context_;
  std::shared_ptr<ServerConfig> config_;
};

// The running accept tasks.
class BridgeServerHandle {
 public:
  struct Task {
    std::string label;
    tcp::endpoint local;
    boost::asio::any_io_executor executor;
    std::shared_ptr<runtime::SetOnce<bool>> done;
    std::shared_ptr<void> abort;  // the cancellation signal bound to the task
  };

  BridgeServerHandle() = default;
  BridgeServerHandle(BridgeServerHandle&&) = default;
  BridgeServerHandle& operator=(BridgeServerHandle&&) = default;

  // Stops accepting: sets the stop flag, then waits for each accept task in turn (the stop wait, then an
  // abort and the abort wait). Sessions already running go on. Never fails.
  boost::asio::awaitable<void> shutdown() &&;

  // (label, local address) of each listener, in order.
  std::vector<std::pair<std::string, tcp::endpoint>> bound() const;

 private:
  friend class BridgeServer;
  std::vector<Task> tasks_;
  std::shared_ptr<runtime::WatchCell<bool>> stop_;
  Endpoints endpoints_;
};

// "<address>:<port>" as a socket address: a dotted IPv4 address, or an IPv6 address in brackets. None for
// anything else (for example an IPv6 address without brackets).
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

// One accepted connection: the rate-limit gate, the first handshake message (within the handshake
// deadline), the responder handshake and the admission, then the session. `slot` is given back once the
// phone is admitted. The error is for the accept task's log.
boost::asio::awaitable<framing::Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                                            BridgeRuntimeContext context,
                                                            std::shared_ptr<const ServerConfig> config,
                                                            UnauthenticatedSlot slot = {});

struct SessionOptions {
  // A frame the admission already read and decrypted; it is the session's first.
  std::optional<std::string> first_plaintext;
  // Once a frame decrypts, the device's old row gets this fingerprint (the phone has proven its key).
  std::optional<std::string> upgrade_fingerprint;
};

// The encrypted session of one admitted phone.
class Session {
 public:
  Session(tcp::socket stream, crypto::noise::TransportState transport, BridgeRuntimeContext context,
          std::optional<std::string> device_id, std::shared_ptr<const ServerConfig> config,
          SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opening, the loop and the teardown. Success for every ending but a refused chunk or non-JSON frame.
  boost::asio::awaitable<framing::Result<>> run();

  struct Io;

 private:
  enum class Ending : std::uint8_t {
    peer_closed,
    read_error,
    expired,
    decrypt_failed,
    write_failed,
    closed_by_desktop,
    refused_frame,
  };

  boost::asio::awaitable<void> open();
  boost::asio::awaitable<Ending> loop(const framing::OutboundSender& outbound);
  // Hands one decrypted plaintext to the chunk assembler and the handlers; false when it was refused.
  boost::asio::awaitable<bool> deliver(std::string plaintext, const framing::OutboundSender& outbound);
  boost::asio::awaitable<void> teardown();

  std::shared_ptr<Io> io_;
  crypto::noise::TransportState receiving_;
  std::optional<crypto::noise::TransportState> sending_;  // moved to the writer
  BridgeRuntimeContext context_;
  std::optional<std::string> device_id_;
  std::shared_ptr<const ServerConfig> config_;
  SessionOptions options_;
  router::SessionCancelFlags cancel_flags_;
  framing::ChunkAssembler chunks_;
  std::optional<framing::BridgeServerError> refused_;
  std::chrono::steady_clock::time_point started_{};
  std::uint64_t frames_ = 0;
};

}  // namespace quorva::network::bridge::transport
