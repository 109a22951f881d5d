#pragma once
// The encrypted session of one admitted phone.
//
// The session, its writer and its broadcast forwarder run on the connection's strand, so the socket is only
// ever touched from one place at a time. The writer alone owns the sending cipher and the session loop the
// receiving one, so a handler waiting on a full outbound queue never stops the queue from draining.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/noise.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "network/bridge/transport/server_config.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::transport {

using boost::asio::ip::tcp;

struct SessionOptions {
  // A frame the admission already read and decrypted; it is the session's first.
  std::optional<std::string> first_plaintext;
  // Once a frame decrypts, the device's old row gets this fingerprint (the phone has proven its key).
  std::optional<std::string> upgrade_fingerprint;
  // Called once, when the phone has proven its key (its first frame decrypted, or the admission's did).
  std::function<void()> on_proven;
};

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

  // Counts the session and reports its phone online; false when the device's row is gone (the session is
  // to end without a frame handled).
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<Ending> loop(const framing::OutboundSender& outbound);
  // The first frame decrypted: tells the admission (on_proven) and keys an old row by its fingerprint.
  boost::asio::awaitable<void> proven();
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
  // Reset as the loop starts.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t frames_ = 0;
  bool counted_ = false;  // in the device's session count, so the teardown takes it out
};

}  // namespace quorva::network::bridge::transport
