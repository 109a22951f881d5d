#pragma once
// The admission of one accepted connection: the rate-limit gate, the first handshake message within the
// handshake deadline, the responder handshake against every candidate key, the revocation check, and for a
// phone pairing through the QR code its device row and key (rolled back when the pairing does not
// complete). An admitted phone gets its session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "network/bridge/framing.hpp"
#include "network/bridge/transport/server_config.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::transport::admission {

using boost::asio::ip::tcp;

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

// One accepted connection, from its first byte to the end of its session. `slot` is given back once the
// phone is admitted. The error is for the accept task's log.
boost::asio::awaitable<framing::Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                                            BridgeRuntimeContext context,
                                                            std::shared_ptr<const ServerConfig> config,
                                                            UnauthenticatedSlot slot = {});

}  // namespace quorva::network::bridge::transport::admission
