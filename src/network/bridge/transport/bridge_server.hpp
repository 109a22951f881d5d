#pragma once
// The listeners on the bridge port and their accept tasks. Each accepted connection gets a strand of its own
// and runs its admission and session there (admission.hpp, session.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/bridge/framing.hpp"
#include "network/bridge/transport/server_config.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/endpoints.hpp"
#include "runtime/set_once.hpp"
#include "runtime/watch.hpp"

namespace quorva::network::bridge::transport {

using boost::asio::ip::tcp;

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

}  // namespace quorva::network::bridge::transport
