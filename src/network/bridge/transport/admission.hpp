#pragma once
// The admission of one accepted connection: the rate-limit gate, a first byte within the first-byte time-out
// and the first handshake message within the handshake deadline, the responder handshake against every
// candidate key, the revocation check, and for a phone pairing through the QR code, once its first transport
// frame proves the one-time key, the pairing itself: the code is taken, the phone marked unconfirmed, its
// key and device row stored (rolled back when the pairing does not complete). An admitted phone gets its
// session. The window's pairing dialog hears only of connections answered with the code's key: that a phone
// was found, and, when one of them does not pair, that it failed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "network/bridge/framing.hpp"
#include "network/bridge/transport/pending.hpp"
#include "network/bridge/transport/server_config.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::transport::admission {

using boost::asio::ip::tcp;

// One accepted connection, from its first byte to the end of its session. `place` (its place among the
// pending connections) is given back once the phone is admitted; the table may close the connection before
// that to make room. The error is for the accept task's log.
boost::asio::awaitable<framing::Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                                            BridgeRuntimeContext context,
                                                            std::shared_ptr<const ServerConfig> config,
                                                            PendingPlace place = {});

}  // namespace quorva::network::bridge::transport::admission
