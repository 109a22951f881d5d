/*
 * Runs the desktop's TCP endpoint for paired phones, from listening socket to the end of a
 * session. An accept loop per listener hands connections to handle_connection, which reads a
 * handshake frame, settles who the phone is, and for a QR pairing stores key and row before
 * replying. An admitted connection becomes a Session: a reader loop that dispatches requests, a
 * writer coroutine that owns the sending cipher, and a forwarder feeding broadcasts into the same
 * outbound queue. These three share the connection's strand, so their common flags need no lock.
 * Ending a session follows a fixed order: close queue, close socket, wait for the writer, then
 * tear down.
 */
#include "network/bridge/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "diagnostics/log.hpp"
#include "ipc/persistence.hpp"
#include "network/bridge/handlers/pairing/handshake.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/bridge/transport/codec.hpp"
#include "network/bridge/transport/rate_limit.hpp"
#include "network/bridge/transport/socket_opts.hpp"
#include "network/connection_state.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"

namespace quorva::network::bridge::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using framing::BridgeServerError;
using framing::Result;
using handlers::pairing::handshake::QrClaim;
using handlers::pairing::handshake::ResponderOutcome;
namespace handshake = handlers::pairing::handshake;
namespace peer_store = handlers::pairing::peer_store;
namespace revocation = handlers::pairing::revocation;

// Log target passed with the log calls below.
constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::transport";
// Reads of a frame from a phone that has not proven its key grow the buffer by this much at a time.
constexpr std::size_t kGrowStep = 16 * 1024;

// Runs `op`, giving up after `limit`: none then (the operation is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  // Races the operation against a timer; whichever finishes first cancels the other. The timer
  // reports its error code as a value, so being cancelled does not throw.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(op) || std::move(expiry));
  // Index 0 means the operation won. When T is itself a Result, callers must test two layers: an
  // empty optional is a timeout, while an inner error is the operation's own failure.
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

// Sleeps without blocking the thread. The wait's error code is discarded, so a cancelled timer
// simply ends the pause early.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A view, not a copy: the text must outlive its use. That is why callers keep an error frame in a
// named local across the co_await that writes it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// {"message": code, "type": "error"}, keys in sorted order.
std::string error_frame(std::string_view code) {
  nlohmann::json frame = nlohmann::json::object();
  frame["message"] = code;
  frame["type"] = "error";
  return frame.dump();
}

// One frame from a peer that has not proven anything yet: the buffer grows with the bytes that actually
// arrive, so a length prefix alone cannot make the desktop set aside 4 MiB.
asio::awaitable<Result<codec::Payload>> read_growing_frame(tcp::socket& stream) {
  // The length prefix may arrive in pieces, so the loop keeps reading into the unfilled part until
  // four bytes are there.
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(head.data() + got, head.size() - got),
                                                   asio::as_tuple(asio::use_awaitable));
    // The count is added before the error check, and an error ends the read even if some bytes
    // came with it.
    got += n;
    if (ec) co_return std::unexpected(codec::map_eof(ec));
  }
  // The prefix is big-endian: bytes 00 01 00 02 give 65536 + 2 = 65538. Widening to 64 bits before
  // shifting keeps the top byte out of a signed int's sign bit.
  const std::uint64_t len = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                            (std::uint64_t{head[2]} << 8) | head[3];
  // Checked before the body buffer exists, so an oversized claim costs no memory. A length of zero
  // passes and yields an empty body.
  if (len > framing::kMaxFrameLen) co_return std::unexpected(BridgeServerError::frame_too_large(len));
  codec::Payload body;
  while (body.size() < len) {
    // For a 40000-byte frame with full reads the steps are 16384, 16384 and 7232. The cap at the
    // remaining length also keeps bytes of the following frame in the socket.
    const std::size_t want = std::min<std::size_t>(kGrowStep, static_cast<std::size_t>(len) - body.size());
    const std::size_t at = body.size();
    body.resize(at + want);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + at, want),
                                                   asio::as_tuple(asio::use_awaitable));
    // Shrinks back to what really arrived, so body.size() is the true progress. If 100 of 16384
    // bytes came, the next round continues at offset 100.
    body.resize(at + n);
    if (ec) co_return std::unexpected(codec::map_eof(ec));
  }
  co_return body;
}

// The error_code overloads keep this from throwing when the phone has already disconnected and
// shutdown fails; the close still runs.
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The executor of the io_context under `executor`, so connections get strands of their own even when the
// server is started from a task that runs on a strand.
asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  // Peels strands off recursively. target() returns null when the stored executor is of another
  // type, so an executor that is neither kind of strand comes back unchanged.
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>())
    return base_executor(s->get_inner_executor());
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return executor;
}

// ---------------------------------------------------------------------------------------------------------
// Admission

// A QR pairing that did not complete: its device row and key go, the QR code is offered again while it is
// still valid, the unconfirmed mark and the consumption stamp are undone, and the window is told.
asio::awaitable<void> roll_back_qr_pairing(const BridgeRuntimeContext& context, const QrClaim& claim,
                                           std::optional<std::string> device_id, bool row_written,
                                           std::string why) {
  // No device id means the failure came before one was minted, so there is no mark, key or row to
  // undo and just the QR claim is released.
  if (device_id) {
    {
      // The mark is cleared only if it still names this device, so a newer pairing that has
      // replaced it keeps its own. The inner scope drops the lock before the blocking store work.
      auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
      if (*unconfirmed == *device_id) unconfirmed->reset();
    }
    const std::string id = *device_id;
    // row_written picks the cleanup: with a row, the peer store's removal is used; without one,
    // just the key saved ahead of the row is deleted. A failed removal is logged and the rollback
    // goes on.
    if (row_written) {
      auto removed = co_await runtime::blocking(
          [&] { return peer_store::remove_paired_peer_inner(context, id, false); });
      if (!removed)
        log::warn(kTarget, "failed to remove unconfirmed paired peer",
                  {{"error", removed.error().display()}});
    } else {
      auto store = context.secret_store;
      (void)co_await runtime::blocking([&] { return store->remove(peer_store::peer_psk_key(id)); });
    }
  }
  // The last argument is true here and false in refuse_too_many: that is what separates offering
  // the code again from using it up.
  co_await handshake::release_qr_claim(context, claim, true);
  log::info(kTarget, "bridge: QR pairing did not complete; rolled back", {{"reason", why}});
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"handshake_failed"});
}

// The lock is held just for the look, so the answer may be outdated by the time the caller acts.
// Callers here use it solely to decide which events to emit.
asio::awaitable<bool> pairing_pending(const BridgeRuntimeContext& context) {
  auto pending = co_await context.pending_pairing->lock();
  co_return pending->has_value();
}

// The first transport frame of a phone admitted through the QR code: it proves the phone holds the one-time
// key. None when it does not arrive within the QR code's remaining lifetime or does not decrypt.
asio::awaitable<std::optional<std::string>> confirm_qr_key(tcp::socket& stream, ResponderOutcome& outcome,
                                                           std::string& why) {
  // Precondition: the outcome came through the QR path, since qr_claim is dereferenced without a
  // test.
  const auto expires = outcome.qr_claim->pairing.expires_at_unix;
  // With an expiry of 1000, a clock at 1000 leaves 1 second and a clock at 1001 leaves 0.
  // Comparing before subtracting keeps the unsigned result from wrapping once the code has
  // expired.
  const auto now = peer_store::unix_now();
  // The expiry second itself still counts as valid.
  const std::uint64_t left_s = expires + 1 > now ? expires + 1 - now : 0;
  // The limit covers the whole frame, not a single read, so a phone sending byte by byte cannot
  // stretch it past the code's lifetime.
  auto frame = co_await within(std::chrono::seconds(left_s), read_growing_frame(stream));
  if (!frame) {
    why = "the QR code expired before the phone's first frame";
    co_return std::nullopt;
  }
  if (!*frame) {
    why = frame->error().display();
    co_return std::nullopt;
  }
  // Decrypts with the outcome's own transport state, which handle_connection later moves into the
  // Session, so the session's receiving side carries on after this frame.
  auto plain = outcome.transport.decrypt(**frame);
  if (!plain) {
    why = plain.error().display();
    co_return std::nullopt;
  }
  co_return std::string(plain->begin(), plain->end());
}

// A handshake no candidate accepted (steps of the refusal the phone may read).
asio::awaitable<Result<>> refuse_unmatched(tcp::socket& stream, const BridgeRuntimeContext& context,
                                           const asio::ip::address& ip, BridgeServerError error) {
  // Counted against the address before anything is awaited; handle_connection tests this record
  // when the next connection arrives.
  rate_limit::handshake_rate_limit_record_failure(ip);
  const bool pending = co_await pairing_pending(context);
  // Read from the error up front because the error is moved into the return value at the end. The
  // window hears of a failure if a pairing is pending or the code was already used; a stray
  // returning phone stays silent.
  const bool consumed = error.kind == BridgeServerError::Kind::qr_psk_consumed;
  if (pending || consumed)
    events::emit(context.app_handle, events::kPairingFailed,
                 events::PairingFailed{consumed ? "qr_already_consumed" : "handshake_failed"});
  if (consumed) {
    // Sent as a raw frame because no handshake completed, so there is no shared transport key to
    // encrypt it with.
    const std::string frame = error_frame("qr_already_consumed");
    (void)co_await codec::write_raw_frame(stream, bytes_of(frame));
  }
  co_return std::unexpected(std::move(error));
}

// A returning phone whose key is on the revocation list: it completes the handshake and learns why it is
// turned away.
asio::awaitable<Result<>> refuse_revoked(tcp::socket& stream, const BridgeRuntimeContext& context,
                                         ResponderOutcome& outcome) {
  log::info(kTarget, "rejected handshake from revoked peer", {{"fingerprint", outcome.fingerprint}});
  // The handshake reply has to go first: without it the phone cannot finish its side and could not
  // decrypt the encrypted reason that follows. The result of sending the reason itself is ignored.
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written)
    co_return std::unexpected(written.error());
  const std::string frame = error_frame("peer_revoked");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingRevokedPeerBlocked,
               events::PairingRevokedPeerBlocked{outcome.fingerprint});
  // A pending pairing gets a second event, so a pairing window that is waiting learns that this
  // attempt failed.
  if (co_await pairing_pending(context))
    events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"peer_revoked"});
  co_return std::unexpected(BridgeServerError{BridgeServerError::Kind::peer_revoked, outcome.fingerprint, 0});
}

// The ninth phone: it completes the handshake, then learns there is no room; the QR code is used up.
asio::awaitable<Result<>> refuse_too_many(tcp::socket& stream, const BridgeRuntimeContext& context,
                                          ResponderOutcome& outcome, const std::string& device_id) {
  {
    // Drops the mark set by handle_connection for this minted id. The caller has already deleted
    // the saved key, and no row was written, so nothing else of the device is left to undo.
    auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
    if (*unconfirmed == device_id) unconfirmed->reset();
  }
  co_await handshake::release_qr_claim(context, *outcome.qr_claim, false);
  // If the reply cannot be written, the phone can no longer be told the reason, so this returns
  // early without the event.
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written)
    co_return std::unexpected(written.error());
  const std::string frame = error_frame("too_many_paired_devices");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"too_many_paired_devices"});
  co_return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::too_many_paired_devices));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Session registry

std::uint64_t SessionRegistry::add(Entry entry) {
  // The registry is guarded by a mutex because sessions on different strands add and remove
  // entries. The returned id is the handle for remove(); run() reads 0 as not registered.
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  entries_.emplace(id, std::move(entry));
  return id;
}

void SessionRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that is not there does nothing.
  entries_.erase(id);
}

// Returns copies so the lock is released before the caller closes sessions and waits. A session
// that is ending calls remove(), which needs this same mutex.
std::vector<SessionRegistry::Entry> SessionRegistry::of_device(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& [id, e] : entries_)
    if (e.device_id == device_id) out.push_back(e);
  return out;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

asio::awaitable<std::size_t> SessionRegistry::close_device(std::string device_id,
                                                           std::chrono::milliseconds wait) {
  // A snapshot: a session that registers after this line is neither closed nor waited for.
  auto sessions = of_device(device_id);
  // Asks them to close before waiting on the first, so that they wind down side by side rather
  // than one after another.
  for (const auto& s : sessions) s.close();
  for (const auto& s : sessions) {
    // The wait limit applies per session: three sessions with a limit of 2 s can take up to 6 s. A
    // timeout is ignored, so the returned number counts sessions asked to close, not sessions
    // known to have ended.
    auto ended = s.ended;
    (void)co_await within(wait, ended->wait());
  }
  if (!sessions.empty())
    log::info(kTarget, "bridge: closed the sessions of a device", {{"sessions", sessions.size()}});
  co_return sessions.size();
}

// ---------------------------------------------------------------------------------------------------------
// Listeners and accept tasks

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port_text;
  // The bracketed form is for IPv6: "[::1]:8080" has "]:" at index 4, giving host "::1" and port
  // "8080".
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    // Without brackets exactly one colon is allowed. "::1:8080" is rejected because the border
    // between address and port would be ambiguous.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  // Parsing straight into 16 bits makes "70000" fail as out of range. "80x" stops at the x, and
  // the end check below rejects it; port 0 is accepted.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;

  boost::system::error_code parse_error;
  const std::string host_text(host);
  if (text.starts_with('[')) {
    auto v6 = asio::ip::make_address_v6(host_text, parse_error);
    if (parse_error) return std::nullopt;
    return tcp::endpoint(v6, port);
  }
  auto v4 = asio::ip::make_address_v4(host_text, parse_error);
  if (parse_error) return std::nullopt;
  return tcp::endpoint(v4, port);
}

namespace {

// State common to the accept loops of one server. One counter serves the IPv4 and IPv6 listeners,
// so the limit on unauthenticated connections applies to both together.
struct ServerShared {
  std::shared_ptr<const ServerConfig> config;
  std::shared_ptr<std::atomic<std::size_t>> unauthenticated = std::make_shared<std::atomic<std::size_t>>(0);
};

asio::awaitable<void> accept_loop(std::string label, tcp::acceptor acceptor, BridgeRuntimeContext context,
                                  std::shared_ptr<ServerShared> shared,
                                  std::shared_ptr<runtime::WatchCell<bool>> stop) {
  auto watcher = stop->watch();
  const auto& endpoints = shared->config->endpoints;
  // Strands for connections are built on the bare executor; building them on the accept loop's own
  // strand would serialize connections with each other.
  const auto base = base_executor(acceptor.get_executor());
  for (;;) {
    // Tests the current value before waiting, so a stop set before this loop started is not
    // missed.
    if (watcher.get_and_mark_seen()) {
      log::info(kTarget, "bridge server stopping", {{"listener", label}});
      co_return;
    }
    // Each connection gets a strand of its own.
    asio::any_io_executor connection_executor = asio::make_strand(base);
    // Waits for a stop or a connection, whichever comes first; the loser is cancelled and both are
    // set up afresh next round.
    auto changed = watcher.changed();
    auto incoming = acceptor.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(changed) || std::move(incoming));
    if (raced.index() == 0) {
      const auto& value = std::get<0>(raced);
      // An empty result or a value of true ends the loop. A change that leaves the value false
      // just starts another round.
      if (!value || *value) {
        log::info(kTarget, "bridge server stopping", {{"listener", label}});
        co_return;
      }
      continue;
    }
    auto& [ec, stream] = std::get<1>(raced);
    // The accept may win the race although a stop was set in the meantime. The new connection is
    // then closed rather than started on a server that is going away.
    if (stop->get()) {
      log::info(kTarget, "bridge server stopping", {{"listener", label}});
      close_quietly(stream);
      co_return;
    }
    if (ec) {
      log::warn(kTarget, "bridge accept failed", {{"listener", label}, {"error", ec.message()}});
      // The pause keeps a lasting error, such as running out of file descriptors, from turning
      // this loop into a busy spin.
      co_await pause(endpoints.accept_retry_pause);
      continue;
    }
    // With a limit of 8 and 8 connections still in their handshake, the new one is closed before a
    // coroutine is spawned for it. The loop goes on accepting, so room is found again as soon as a
    // handshake ends.
    if (shared->unauthenticated->load() >= endpoints.max_unauthenticated) {
      log::info(kTarget, "bridge: too many connections awaiting their handshake; closing the new one",
                {{"listener", label}, {"limit", endpoints.max_unauthenticated}});
      close_quietly(stream);
      continue;
    }
    // The counter goes up before the slot is built around it. The slot then moves into
    // handle_connection, which releases it once admission is over.
    shared->unauthenticated->fetch_add(1);
    UnauthenticatedSlot slot(shared->unauthenticated);

    boost::system::error_code peer_error;
    // The peer address is needed for rate limiting, so a connection without one is dropped here.
    const auto peer = stream.remote_endpoint(peer_error);
    if (peer_error) {
      // Gone between accept and now.
      close_quietly(stream);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm so that small frames are sent without delay. Failing to set it
    // is harmless, hence the ignored error.
    stream.set_option(tcp::no_delay(true), ignored);
    socket_opts::apply_tcp_keepalive(stream, endpoints.keepalive_idle, endpoints.keepalive_interval);
    // Raised before the spawn and lowered in the completion handler, which runs whether the
    // coroutine returns or throws.
    auto live = shared->config->sessions->live_counter();
    live->fetch_add(1);
    // The coroutine runs on the strand the socket was accepted with, so socket operations and
    // session state stay on one strand.
    asio::co_spawn(connection_executor,
                   handle_connection(std::move(stream), peer, context, shared->config, std::move(slot)),
                   [live](std::exception_ptr e, Result<> result) {
                     live->fetch_sub(1);
                     if (e) {
                       try {
                         // Rethrown inside the handler just to get at the message. Both catches
                         // end the exception here; letting it escape would throw out of the
                         // io_context's run call.
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log::warn(kTarget, "bridge connection ended", {{"error", std::string(ex.what())}});
                       } catch (...) {
                         log::warn(kTarget, "bridge connection ended", {{"error", "unknown exception"}});
                       }
                       return;
                     }
                     if (!result)
                       log::info(kTarget, "bridge connection ended", {{"error", result.error().display()}});
                   });
  }
}

}  // namespace

asio::awaitable<Result<BridgeServer>> BridgeServer::bind(std::uint16_t port,
                                                         std::optional<std::string> bind_address,
                                                         BridgeRuntimeContext context, ServerConfig config) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  // Acceptors are created on the bare executor, so listening does not depend on a strand the
  // caller happens to run on.
  const auto executor = base_executor(current);
  // Guarantees a registry, since accept_loop dereferences config->sessions without a test.
  if (!config.sessions) config.sessions = std::make_shared<SessionRegistry>();
  std::vector<Listener> listeners;

  // A chain in which the first failing step skips the rest and its error is returned. Address
  // reuse must be set before bind to have effect; it allows a restart while old connections linger
  // in TIME_WAIT.
  auto bind_plain =
      [&](const tcp::endpoint& where) -> std::expected<tcp::acceptor, boost::system::error_code> {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(socket_opts::kListenBacklog, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
  };

  if (bind_address) {
    // The port is appended as text, so an IPv6 override must come with its brackets: "[::1]" and
    // 8080 become "[::1]:8080", while a bare "::1" is refused.
    auto where = parse_socket_address(*bind_address + ":" + std::to_string(port));
    if (!where) co_return std::unexpected(BridgeServerError::io("invalid socket address syntax"));
    auto acceptor = bind_plain(*where);
    if (!acceptor) co_return std::unexpected(BridgeServerError::io(acceptor.error().message()));
    listeners.push_back({where->address().is_v4() ? "ipv4" : "ipv6", std::move(*acceptor)});
    log::debug(kTarget, "bridge listener bound on override", {{"port", port}});
  } else {
    // Without an override IPv4 is mandatory and its failure fails the whole bind; IPv6 is an extra
    // whose failure is just logged.
    auto v4 = bind_plain(tcp::endpoint(asio::ip::address_v4::any(), port));
    if (!v4) co_return std::unexpected(BridgeServerError::io(v4.error().message()));
    listeners.push_back({"ipv4", std::move(*v4)});
    auto v6 = socket_opts::bind_ipv6_listener(executor, port);
    if (v6)
      listeners.push_back({"ipv6", std::move(*v6)});
    else
      log::warn(kTarget, "bridge ipv6 listener unavailable; continuing on ipv4 only",
                {{"port", port}, {"error", v6.error().message()}});
  }
  log::info(kTarget, "bridge server bound", {{"port", port}, {"count", listeners.size()}});
  co_return BridgeServer(std::move(listeners), std::move(context),
                         std::make_shared<ServerConfig>(std::move(config)));
}

// Consumes the server: the acceptors are moved into their loops, so it cannot be spawned a second
// time with the same listeners.
BridgeServerHandle BridgeServer::spawn() && {
  BridgeServerHandle handle;
  // One stop cell serves the accept loops together, so setting it once in shutdown() reaches them
  // all.
  handle.stop_ = std::make_shared<runtime::WatchCell<bool>>(false);
  handle.endpoints_ = config_->endpoints;
  auto shared = std::make_shared<ServerShared>();
  shared->config = config_;
  handle.tasks_.reserve(listeners_.size());
  for (auto& listener : listeners_) {
    BridgeServerHandle::Task task;
    task.label = listener.label;
    boost::system::error_code ignored;
    // Read before the acceptor is moved away below. It holds the real port, so when port 0 was
    // asked for, bound() shows the one the system chose.
    task.local = listener.acceptor.local_endpoint(ignored);
    // A strand per accept loop gives shutdown() a place to emit the cancellation: a signal must
    // not be emitted while the loop is running on another thread.
    task.executor = asio::make_strand(base_executor(listener.acceptor.get_executor()));
    task.done = std::make_shared<runtime::SetOnce<bool>>();
    // The completion handler also holds this signal, because its slot must stay alive for as long
    // as the coroutine may use it.
    auto abort = std::make_shared<asio::cancellation_signal>();
    task.abort = abort;
    auto done = task.done;
    // The handler sets done even when the loop ended with an exception, so shutdown() does not
    // wait for a task that has already died.
    asio::co_spawn(
        task.executor,
        accept_loop(listener.label, std::move(listener.acceptor), context_, shared, handle.stop_),
        asio::bind_cancellation_slot(abort->slot(), [done, abort](std::exception_ptr) { done->set(true); }));
    handle.tasks_.push_back(std::move(task));
  }
  listeners_.clear();
  return handle;
}

asio::awaitable<void> BridgeServerHandle::shutdown() && {
  // Stops accepting but leaves connections already handed to handle_connection running; they do
  // not look at this cell. On a handle already shut down the cell is null and the task list empty,
  // so a second call does nothing.
  if (stop_) stop_->set(true);
  for (auto& task : tasks_) {
    auto done = task.done;
    // First a polite wait for the loop to see the stop. Both waits are per task and run one after
    // another, so the total grows with the number of listeners.
    auto finished = co_await within(endpoints_.accept_stop_wait, done->wait());
    if (finished) continue;
    auto abort = std::static_pointer_cast<asio::cancellation_signal>(task.abort);
    // Posted to the loop's strand rather than emitted here, since cancellation signals are not
    // thread-safe. The lambda holds the signal, so it survives clearing the tasks below.
    asio::post(task.executor, [abort] { abort->emit(asio::cancellation_type::terminal); });
    (void)co_await within(endpoints_.accept_abort_wait, done->wait());
  }
  tasks_.clear();
  stop_.reset();
}

std::vector<std::pair<std::string, tcp::endpoint>> BridgeServerHandle::bound() const {
  std::vector<std::pair<std::string, tcp::endpoint>> out;
  // Copies labels and addresses recorded at spawn; after shutdown() the list is empty.
  for (const auto& t : tasks_) out.emplace_back(t.label, t.local);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// The connection: admission

asio::awaitable<Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                            BridgeRuntimeContext context,
                                            std::shared_ptr<const ServerConfig> config,
                                            UnauthenticatedSlot slot) {
  log::info(kTarget, "bridge connection accepted", {{"peer", events::peer_addr_text(peer)}});
  const auto ip = peer.address();
  // Tested before a byte is read, so an address in cooldown costs no handshake work. This refusal
  // is not itself counted as another failure.
  if (rate_limit::handshake_rate_limit_blocked(ip)) {
    log::info(kTarget, "bridge: handshake rejected — source ip is in cooldown");
    co_return std::unexpected(BridgeServerError::noise("handshake_rate_limited"));
  }
  // Announced only while a pairing is pending, so the routine reconnect of a known phone does not
  // light up the pairing window.
  if (co_await pairing_pending(context))
    events::emit(context.app_handle, events::kPairingHandshakeStarted,
                 events::PairingHandshakeStarted{events::peer_addr_text(peer)});

  // The deadline spans the entire first frame, prefix and body, so a slow sender cannot hold its
  // unauthenticated slot beyond it.
  auto first = co_await within(config->endpoints.handshake_deadline, read_growing_frame(stream));
  if (!first) {
    rate_limit::handshake_rate_limit_record_failure(ip);
    log::info(kTarget, "bridge: handshake not completed within the deadline; dropping connection",
              {{"deadline_ms", static_cast<std::uint64_t>(config->endpoints.handshake_deadline.count())}});
    co_return std::unexpected(BridgeServerError::io("handshake deadline passed"));
  }
  if (!*first) {
    // A client speaking another protocol lands here: "GET " read as a big-endian length is
    // 1195725856, far above the 4 MiB limit. Other read errors do count toward the rate limit.
    if (first->error().kind == BridgeServerError::Kind::frame_too_large) {
      log::info(kTarget,
                "bridge: first frame failed length prefix sanity (protocol mismatch) — not counted toward "
                "handshake rate limit");
    } else {
      rate_limit::handshake_rate_limit_record_failure(ip);
    }
    co_return std::unexpected(first->error());
  }

  // Computes the reply but does not send it. The reply waits in the outcome until the revocation
  // check is done and, for a QR pairing, key and row are stored.
  auto chosen = co_await handshake::run_responder_handshake(context, **first);
  if (!chosen) co_return co_await refuse_unmatched(stream, context, ip, chosen.error());
  ResponderOutcome& outcome = *chosen;
  // An accepted handshake wipes the address's earlier failures. A QR phone that later fails to
  // confirm its key is counted afresh.
  rate_limit::handshake_rate_limit_clear(ip);

  // Fail closed: a list that cannot be read must not let a revoked phone in.
  auto revoked = co_await runtime::blocking(
      [&] { return revocation::is_fingerprint_revoked(context, outcome.fingerprint); });
  // For a QR phone the claim is given back without a device id, since none has been minted at this
  // point.
  if (!revoked) {
    log::warn(kTarget, "bridge: revocation list unreadable; refusing the connection",
              {{"error", revoked.error().display()}});
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, std::nullopt, false,
                                    "revocation list unreadable");
    co_return std::unexpected(revoked.error());
  }
  if (*revoked && !outcome.via_qr) co_return co_await refuse_revoked(stream, context, outcome);
  // A removed phone pairing again through a fresh QR code comes off the list once it proves the key.
  const bool unrevoke_on_confirm = *revoked;

  // A returning phone brings the id of its row; a QR phone gets a new one below, even if the same
  // phone was paired before.
  std::optional<std::string> device_id = outcome.device_id;
  if (outcome.via_qr) {
    // Order matters from here: mark as unconfirmed, save the key, write the row, and only then
    // send the reply. A phone therefore does not complete pairing with a desktop that failed to
    // record it.
    const std::string minted = handshake::mint_device_id();
    device_id = minted;
    {
      auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
      *unconfirmed = minted;
    }
    auto store = context.secret_store;
    const std::string key_text = crypto::base64::encode(outcome.long_lived_psk);
    // The key goes in before the row, so a row is not stored while its key is missing. If the row
    // then fails, the key is the one thing to delete.
    auto key_saved = co_await runtime::blocking(
        [&] { return store->put_text(peer_store::peer_psk_key(minted), key_text); });
    if (!key_saved) {
      log::warn(kTarget, "failed to persist long-lived peer psk", {{"error", key_saved.error().message()}});
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, false, "device key not stored");
      co_return std::unexpected(BridgeServerError::backend(key_saved.error().message()));
    }
    auto row_saved = co_await runtime::blocking([&] {
      return peer_store::persist_paired_peer(context, minted, outcome.remote_static, unrevoke_on_confirm);
    });
    if (!row_saved) {
      // A full device list is a refusal with a reason for the phone, not a storage failure. The
      // key is deleted here because refuse_too_many does not do it.
      if (row_saved.error().kind == BridgeServerError::Kind::too_many_paired_devices) {
        (void)co_await runtime::blocking([&] { return store->remove(peer_store::peer_psk_key(minted)); });
        co_return co_await refuse_too_many(stream, context, outcome, minted);
      }
      log::warn(kTarget, "failed to persist paired peer", {{"error", row_saved.error().display()}});
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, false, "device row not stored");
      co_return std::unexpected(row_saved.error());
    }
    // The fingerprint is that of the desktop's own public key. The event goes out after the row
    // exists, so its device id refers to a stored device.
    events::emit(context.app_handle, events::kPairingFingerprintReady,
                 events::PairingFingerprintReady{minted, std::nullopt,
                                                 crypto::fingerprint(context.static_keypair->public_key)});
  }

  // For a returning phone a failed write leaves nothing to undo. A QR pairing has its row by now,
  // so the rollback is told to remove the row.
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written) {
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, true,
                                    "handshake reply not written");
    co_return std::unexpected(written.error());
  }

  SessionOptions options;
  if (outcome.via_qr) {
    std::string why;
    auto plaintext = co_await confirm_qr_key(stream, outcome, why);
    if (!plaintext) {
      // The phone never proved the one-time key: as good as a failed handshake.
      rate_limit::handshake_rate_limit_record_failure(ip);
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, true, why);
      co_return std::unexpected(BridgeServerError::noise("QR pairing not confirmed: " + why));
    }
    // The confirming frame also carries the phone's first message, so its text is handed to the
    // session instead of being thrown away.
    options.first_plaintext = std::move(*plaintext);
    if (unrevoke_on_confirm) {
      // Done only after the key is proven, so an unfinished pairing leaves the revocation entry
      // alone. If the list cannot be updated, this session still goes ahead.
      auto dropped = co_await runtime::blocking(
          [&] { return revocation::drop_from_revocation_list(context, outcome.fingerprint); });
      if (!dropped)
        log::warn(kTarget,
                  "fresh-QR auto-unrevoke failed; proceeding (revocation re-engages on next returning-peer "
                  "attempt)",
                  {{"error", dropped.error().display()}, {"fingerprint", outcome.fingerprint}});
      else
        log::info(kTarget, "fresh-QR auto-unrevoke: user re-paired a previously-removed peer",
                  {{"fingerprint", outcome.fingerprint}});
    }
  } else if (outcome.legacy_match) {
    // Only noted here. Session::loop writes it to the row after the phone's first frame decrypts.
    options.upgrade_fingerprint = outcome.fingerprint;
  }
  // Admission is over, so this connection stops counting toward max_unauthenticated, however long
  // the session lasts.
  slot.release();

  Session session(std::move(stream), std::move(outcome.transport), context, std::move(device_id), config,
                  std::move(options));
  co_return co_await session.run();
}

// ---------------------------------------------------------------------------------------------------------
// The session

struct Session::Io {
  // Held by the Session and the writer, and weakly by the registry's close callback. The flags are
  // plain bools because they are read and written on the connection's strand.
  explicit Io(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool write_failed = false;     // the writer could not write and has stopped
  bool close_requested = false;  // the desktop asked the session to end
  bool closing = false;          // the session is ending; write errors are expected now
};

namespace {

// The writer: the only user of the sending cipher. Writes queued messages in order until the queue is
// closed and drained or a write fails; then closes the queue so no producer waits on it. Messages already
// queued behind the first go out in the same write, which keeps a token stream from costing one system call
// per token.
asio::awaitable<void> write_loop(std::shared_ptr<Session::Io> io, crypto::noise::TransportState sending,
                                 framing::OutboundReceiver queue) {
  // A soft limit, tested before a message is added: with 250 KiB collected, a further 100 KiB
  // message still joins and about 350 KiB go out together.
  constexpr std::size_t kBatchBytes = 256 * 1024;
  std::vector<std::uint8_t> batch;
  for (;;) {
    auto first = co_await queue.receive();
    // An empty result means the queue is closed and drained, which is the normal way for the
    // writer to end.
    if (!first) break;
    batch.clear();
    std::optional<BridgeServerError> failure;
    auto add = [&](const std::string& message) {
      // Frames are encrypted in the order they are queued and sent in that same order, which the
      // phone's receiving cipher relies on.
      auto frame = codec::encode_noise_frame(sending, bytes_of(message));
      if (frame) {
        batch.insert(batch.end(), frame->begin(), frame->end());
      } else if (frame.error().kind == BridgeServerError::Kind::frame_too_large) {
        log::warn(kTarget, "bridge: outbound message too large for one frame; dropped",
                  {{"bytes", message.size()}});
      } else {
        // Stops the batch. Frames encoded before the failure are still written below, and then the
        // writer ends.
        failure = frame.error();
      }
    };
    add(*first);
    while (!failure && batch.size() < kBatchBytes) {
      auto more = queue.try_receive();
      if (!more) break;
      add(*more);
    }
    boost::system::error_code ec;
    // The batch is empty if its messages were dropped as too large; the write is then skipped and
    // the loop waits for the next message.
    if (!batch.empty()) {
      auto [write_error, n] =
          co_await asio::async_write(io->socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
      ec = write_error;
    }
    if (failure || ec) {
      if (!io->closing)
        log::info(kTarget, "bridge write failed; closing",
                  {{"error", ec ? ec.message() : failure->display()}});
      // The flag has to be set before the cancel: the cancelled read in Session::loop looks at it
      // to tell a failed writer from a read error.
      io->write_failed = true;
      boost::system::error_code ignored;
      io->socket.cancel(ignored);
      break;
    }
  }
  queue.close();
}

// Copies every broadcast to the phone, waiting for room in the queue; broadcasts this session fell behind on
// are skipped.
asio::awaitable<void> forward_broadcasts(runtime::BroadcastReceiver<nlohmann::json> broadcasts,
                                         framing::OutboundSender outbound) {
  for (;;) {
    auto next = co_await broadcasts.receive();
    if (!next) {
      // Lagging loses some broadcasts but the subscription goes on. Another error ends the
      // forwarder.
      if (next.error().kind == runtime::BroadcastError::Kind::lagged) continue;
      co_return;
    }
    auto bytes = framing::broadcast_bytes(*next);
    if (!bytes) continue;
    // Waits while the queue is full, which holds back this session's forwarder alone. A failed
    // send means the queue was closed, so there is no one left to forward to.
    auto sent = co_await outbound.send(std::move(*bytes));
    if (!sent) co_return;
  }
}

}  // namespace

// Splits the transport in two: receiving_ gets the receiving cipher and sending_ the sending one,
// with a blank cipher in the unused half. Reader and writer can then each own their state without
// sharing it.
Session::Session(tcp::socket stream, crypto::noise::TransportState transport, BridgeRuntimeContext context,
                 std::optional<std::string> device_id, std::shared_ptr<const ServerConfig> config,
                 SessionOptions options)
    : io_(std::make_shared<Io>(std::move(stream))),
      receiving_(crypto::noise::CipherState{}, std::move(transport.receiver())),
      sending_(std::in_place, std::move(transport.sender()), crypto::noise::CipherState{}),
      context_(std::move(context)),
      device_id_(std::move(device_id)),
      config_(std::move(config)),
      options_(std::move(options)),
      cancel_flags_(std::make_shared<runtime::AsyncMutex<CancelFlags>>()) {}

Session::~Session() = default;

asio::awaitable<void> Session::open() {
  // A session without a device id is not counted or reported; teardown() has the matching early
  // return.
  if (!device_id_) co_return;
  const std::string id = *device_id_;
  std::uint64_t before = 0;
  {
    auto counts = co_await context_.device_session_counts->lock();
    // Takes the old count and then adds one; a missing entry starts at 0. The first session sees 0
    // and announces the device, a second one sees 1 and stays quiet.
    before = (*counts)[id]++;
  }
  if (before == 0) {
    co_await runtime::blocking([&] { peer_store::set_device_reachability(context_, id, true); });
    events::emit(context_.app_handle, events::kDeviceOnline, events::DeviceEvent{id});
  }
  // Runs for each session, not just the first. The name comes from the device's stored row, with
  // the default used when the row is missing or its name is empty.
  if (context_.status_reporter) {
    auto store = context_.secret_store;
    auto devices = co_await runtime::blocking([&] { return ipc::persistence::PAIRED_DEVICES.load(*store); });
    std::string name(peer_store::kDefaultDisplayName);
    auto row =
        std::find_if(devices.begin(), devices.end(), [&](const ipc::PairedDevice& d) { return d.id == id; });
    if (row != devices.end() && !row->display_name.empty()) name = row->display_name;
    PeerDescriptor peer{id, std::move(name), peer_store::unix_now()};
    co_await context_.status_reporter->mark_peer_connected(std::move(peer));
  }
}

asio::awaitable<Result<>> Session::run() {
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the phone is reported online, so a broadcast sent in answer to "device:online" reaches
  // it (the channel holds what arrives meanwhile).
  auto broadcasts = context_.peer_broadcast.subscribe();
  co_await open();

  auto ended = std::make_shared<runtime::SetOnce<bool>>();
  // Stays 0 when there is no registry or no device id, and the removal at the end is then skipped.
  std::uint64_t registration = 0;
  auto sessions = config_->sessions;
  if (sessions && device_id_) {
    // Weak, so that a registry entry, or a copy held by close_device(), does not keep the socket
    // alive after the session is gone.
    std::weak_ptr<Io> weak = io_;
    registration = sessions->add({*device_id_,
                                  [weak, executor] {
                                    // The close request may come from another thread, so the work
                                    // is posted to the session's strand. The flag is set before
                                    // the cancel so that the woken reader sees why its read ended.
                                    asio::post(executor, [weak] {
                                      auto io = weak.lock();
                                      if (!io) return;
                                      io->close_requested = true;
                                      boost::system::error_code ignored;
                                      io->socket.cancel(ignored);
                                    });
                                  },
                                  ended});
  }

  auto [outbound, queue] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
  auto writer_done = std::make_shared<runtime::SetOnce<bool>>();
  // Hands the sending cipher over to the writer for good; sending_ is emptied right after, so that
  // nothing else can encrypt with it.
  asio::co_spawn(executor, write_loop(io_, std::move(*sending_), std::move(queue)),
                 [writer_done](std::exception_ptr) { writer_done->set(true); });
  sending_.reset();
  // The forwarder may sit waiting for a broadcast that never comes, so closing the queue alone
  // would not end it; this signal does.
  auto forwarder_abort = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor, forward_broadcasts(std::move(broadcasts), outbound),
      asio::bind_cancellation_slot(forwarder_abort->slot(), [forwarder_abort](std::exception_ptr) {}));

  started_ = std::chrono::steady_clock::now();
  const Ending ending = co_await loop(outbound);

  // The writer: after an expiry it gets the notice and what is queued before it out first; otherwise the
  // socket goes at once.
  const auto& endpoints = config_->endpoints;
  // The send and the drain have separate limits, so an expired session can stay up to twice
  // session_drain_wait with a phone that does not read.
  if (ending == Ending::expired) {
    auto notice = outbound.send(error_frame("session_expired"));
    (void)co_await within(endpoints.session_drain_wait, std::move(notice));
    outbound.close();
    auto drained = writer_done->wait();
    auto in_time = co_await within(endpoints.session_drain_wait, std::move(drained));
    (void)in_time;
  } else {
    // Set before the socket goes, so the write error this causes is not logged as a failure.
    io_->closing = true;
    outbound.close();
  }
  io_->closing = true;
  // Closing the socket also breaks off a write still in progress, which lets the wait on the next
  // line finish.
  close_quietly(io_->socket);
  co_await writer_done->wait();

  forwarder_abort->emit(asio::cancellation_type::terminal);
  // Teardown and deregistration come before ended is set, so a caller of close_device() whose wait
  // succeeds finds the session's bookkeeping already done.
  co_await teardown();
  if (sessions && registration) sessions->remove(registration);
  ended->set(true);
  // Only a frame rejected by deliver() makes the session return an error; the other endings count
  // as a normal result.
  if (refused_) co_return std::unexpected(*refused_);
  co_return Result<>{};
}

asio::awaitable<Session::Ending> Session::loop(const framing::OutboundSender& outbound) {
  const auto& endpoints = config_->endpoints;
  codec::FrameReader reader;
  if (options_.first_plaintext) {
    // The confirming frame was decrypted during admission, yet it counts as frame one toward the
    // session's limit.
    frames_ = 1;
    std::string first = std::move(*options_.first_plaintext);
    options_.first_plaintext.reset();
    if (!co_await deliver(std::move(first), outbound)) co_return Ending::refused_frame;
  }
  for (;;) {
    // A flag may have been set while deliver() was running, when no read was pending for the
    // cancel to interrupt. Without this test the next read could wait indefinitely.
    if (io_->write_failed) co_return Ending::write_failed;
    if (io_->close_requested) {
      log::info(kTarget, "bridge: session closed by the desktop");
      co_return Ending::closed_by_desktop;
    }
    auto frame = co_await reader.read(io_->socket);
    if (!frame) {
      // The writer and the desktop's close request both end the read by cancelling it, so the
      // flags are consulted before the error is taken at face value.
      if (io_->write_failed) co_return Ending::write_failed;
      if (io_->close_requested) {
        log::info(kTarget, "bridge: session closed by the desktop");
        co_return Ending::closed_by_desktop;
      }
      if (frame.error().kind == BridgeServerError::Kind::remote_closed) {
        log::info(kTarget, "bridge peer closed");
        co_return Ending::peer_closed;
      }
      log::info(kTarget, "bridge read error", {{"error", frame.error().display()}});
      co_return Ending::read_error;
    }
    log::info(kTarget, "bridge: raw frame received", {{"ct_bytes", frame->size()}});
    // Stops at the maximum instead of wrapping to 0, which would restart the count.
    if (frames_ < std::numeric_limits<std::uint64_t>::max()) ++frames_;
    const auto age = std::chrono::steady_clock::now() - started_;
    // With a limit of 1000 frames, frame 1000 is still handled and frame 1001 ends the session
    // undecrypted. Age is tested here too, so an idle session is not ended until its next frame
    // arrives.
    if (frames_ > endpoints.session_max_frames || age >= endpoints.session_max_age) {
      log::info(kTarget, "bridge: session expired — tearing down",
                {{"frames", frames_},
                 {"duration_secs", static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::seconds>(age).count())}});
      co_return Ending::expired;
    }
    // A failure ends the session rather than skipping the frame, because the two cipher states can
    // no longer be assumed to be in step.
    auto plain = receiving_.decrypt(*frame);
    if (!plain) {
      log::warn(kTarget, "bridge decrypt failed; closing", {{"error", plain.error().display()}});
      co_return Ending::decrypt_failed;
    }
    if (options_.upgrade_fingerprint && device_id_) {
      // The phone admitted under an old row without a fingerprint has now proven its key: bind the row to it.
      const std::string id = *device_id_;
      // Taken out and reset before the store is called, so the upgrade is tried at most once per
      // session; a failure is logged and the session continues.
      const std::string fp = std::move(*options_.upgrade_fingerprint);
      options_.upgrade_fingerprint.reset();
      auto upgraded = co_await runtime::blocking(
          [&] { return peer_store::upgrade_legacy_fingerprint(context_, id, fp); });
      if (!upgraded)
        log::warn(kTarget, "bridge: failed to record the fingerprint of a legacy paired device",
                  {{"error", upgraded.error().display()}});
      else if (*upgraded)
        log::info(kTarget, "bridge: legacy paired device now keyed by its fingerprint",
                  {{"fingerprint", fp}});
    }
    if (!co_await deliver(std::string(plain->begin(), plain->end()), outbound))
      co_return Ending::refused_frame;
  }
}

asio::awaitable<bool> Session::deliver(std::string plaintext, const framing::OutboundSender& outbound) {
  // Three outcomes: an error refuses the frame and ends the session, an empty value means more
  // pieces are needed, and a filled one is a complete request.
  auto accepted = chunks_.accept(plaintext);
  if (!accepted) {
    refused_ = accepted.error();
    co_return false;
  }
  if (!*accepted) co_return true;
  const std::string request = std::move(**accepted);
  Result<> dispatched;
  // A dispatcher set in the config replaces the router. The call is awaited, so the next frame is
  // not read until it returns.
  if (config_->dispatch)
    dispatched = co_await config_->dispatch(request, context_, cancel_flags_, outbound, device_id_);
  else
    dispatched = co_await router::dispatch_frame(request, context_, cancel_flags_, outbound, device_id_);
  // A failed request does not end the session; returning true keeps the loop reading.
  if (!dispatched) log::warn(kTarget, "bridge dispatch error", {{"error", dispatched.error().display()}});
  co_return true;
}

asio::awaitable<void> Session::teardown() {
  {
    // Raises the cancel flags left by this session's requests, so that work still running for it
    // can notice and stop.
    auto flags = co_await cancel_flags_->lock();
    for (auto& [id, flag] : *flags) flag->store(true);
  }
  if (!device_id_) co_return;
  const std::string id = *device_id_;

  bool unconfirmed_now = false;
  std::uint64_t count = 0;
  {
    // Holds the unconfirmed lock while taking the counts lock, so the mark and the count are
    // judged together. Code that needs both must take them in this order to avoid a deadlock.
    auto unconfirmed = co_await context_.unconfirmed_pairing_device->lock();
    unconfirmed_now = *unconfirmed == id;
    {
      auto counts = co_await context_.device_session_counts->lock();
      auto it = counts->find(id);
      count = it == counts->end() ? 0 : it->second;
    }
    if (unconfirmed_now) unconfirmed->reset();
  }

  // The count still includes this session, so below 2 means it is the last one. At 2 another
  // session of the device is open, and the normal countdown below applies.
  if (unconfirmed_now && count < 2) {
    // Paired through the QR code but never confirmed on the desktop: it does not stay paired.
    auto removed =
        co_await runtime::blocking([&] { return peer_store::remove_paired_peer_inner(context_, id, false); });
    if (!removed)
      log::warn(kTarget, "failed to remove unconfirmed paired peer", {{"error", removed.error().display()}});
    {
      auto counts = co_await context_.device_session_counts->lock();
      // The device is gone, so its count is erased whole and the reachability update and offline
      // event below are skipped.
      counts->erase(id);
    }
    if (context_.status_reporter) co_await context_.status_reporter->mark_peer_disconnected(id);
    co_return;
  }

  {
    auto counts = co_await context_.device_session_counts->lock();
    auto it = counts->find(id);
    // The lock was released since the count was read, so the entry is looked up again and may have
    // been removed meanwhile.
    if (it == counts->end()) co_return;
    // Going from 2 to 1 leaves the device online and reports nothing. At 1 the entry is erased,
    // and the lock is dropped before the device is reported offline.
    if (it->second >= 2) {
      --it->second;
      co_return;
    }
    counts->erase(it);
  }
  co_await runtime::blocking([&] { peer_store::set_device_reachability(context_, id, false); });
  events::emit(context_.app_handle, events::kDeviceOffline, events::DeviceEvent{id});
  if (context_.status_reporter) co_await context_.status_reporter->mark_peer_disconnected(id);
}

}  // namespace quorva::network::bridge::transport
