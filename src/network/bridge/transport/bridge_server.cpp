#include "network/bridge/transport/bridge_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/transport/admission.hpp"
#include "network/bridge/transport/io.hpp"
#include "network/bridge/transport/line_throttle.hpp"
#include "network/bridge/transport/pending.hpp"
#include "network/bridge/transport/socket_opts.hpp"

namespace quorva::network::bridge::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using framing::BridgeServerError;
using framing::Result;
using io::base_executor;
using io::close_quietly;
using io::kTarget;
using io::pause;
using io::within;

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port_text;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty()) return std::nullopt;
  std::uint16_t port = 0;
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

// One line per ended connection that anyone can cause: a few a second, the rest counted.
LineThrottle ended_lines;

struct ServerShared {
  std::shared_ptr<const ServerConfig> config;
  std::shared_ptr<PendingTable> pending;
  // Connection tasks (each with its descriptor) past which a listener takes one connection per turn rather
  // than all that are queued: a crowd is then accepted no faster than its connections end.
  std::size_t live_cap = 0;
};

void log_pending_report(const PendingReport& report) {
  log::info(kTarget, "bridge: connections closed over the pending cap",
            {{"refused", report.refused},
             {"evicted", report.evicted},
             {"idle_closed", report.idle_closed},
             {"top_address", report.top_address},
             {"top_count", report.top_count}});
}

// One accepted connection: its place among the pending ones (or closed at once when its address is at its
// cap), its socket options, and its own task on `connection_executor`.
void take_connection(tcp::socket stream, const asio::any_io_executor& connection_executor,
                     const BridgeRuntimeContext& context, const std::shared_ptr<ServerShared>& shared) {
  const auto& endpoints = shared->config->endpoints;
  boost::system::error_code peer_error;
  const auto peer = stream.remote_endpoint(peer_error);
  if (peer_error) {
    // Gone between accept and now.
    close_quietly(stream);
    return;
  }
  auto place = shared->pending->admit(peer.address(), connection_executor);
  if (!place) {
    close_quietly(stream);
    return;
  }
  // A phone's first message is usually in before the accept: it is past an idle socket already.
  boost::system::error_code unread;
  if (stream.available(unread) > 0 && !unread) place->advance(1);

  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  socket_opts::apply_tcp_keepalive(stream, endpoints.keepalive_idle, endpoints.keepalive_interval);
  auto live = shared->config->sessions->live_counter();
  live->fetch_add(1);
  asio::co_spawn(connection_executor,
                 admission::handle_connection(std::move(stream), peer, context, shared->config, std::move(*place)),
                 [live](std::exception_ptr e, Result<> result) {
                   live->fetch_sub(1);
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::warn(kTarget, "bridge connection ended", {{"error", std::string(ex.what())}});
                     } catch (...) {
                       log::warn(kTarget, "bridge connection ended", {{"error", "unknown exception"}});
                     }
                     return;
                   }
                   if (!result)
                     throttled_info(ended_lines, kTarget, "bridge connection ended",
                                    log::Field{"error", result.error().display()});
                 });
}

// Connections already queued are taken in one go after each wait (while the connection tasks are not past
// the cap): a crowd that reopens its connections at once keeps the listen queue full, and a phone's
// connection attempt that finds it full waits a second for its retry.
constexpr int kAcceptBatch = 64;

asio::awaitable<void> accept_loop(std::string label, tcp::acceptor acceptor, BridgeRuntimeContext context,
                                  std::shared_ptr<ServerShared> shared,
                                  std::shared_ptr<runtime::WatchCell<bool>> stop) {
  auto watcher = stop->watch();
  const auto& endpoints = shared->config->endpoints;
  const auto base = base_executor(acceptor.get_executor());
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  const auto live = shared->config->sessions->live_counter();
  for (;;) {
    if (watcher.get_and_mark_seen()) {
      log::info(kTarget, "bridge server stopping", {{"listener", label}});
      co_return;
    }
    // Each connection gets a strand of its own.
    asio::any_io_executor connection_executor = asio::make_strand(base);
    auto changed = watcher.changed();
    auto incoming = acceptor.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(changed) || std::move(incoming));
    if (raced.index() == 0) {
      const auto& value = std::get<0>(raced);
      if (!value || *value) {
        log::info(kTarget, "bridge server stopping", {{"listener", label}});
        co_return;
      }
      continue;
    }
    auto& [ec, stream] = std::get<1>(raced);
    if (stop->get()) {
      log::info(kTarget, "bridge server stopping", {{"listener", label}});
      close_quietly(stream);
      co_return;
    }
    if (ec) {
      log::warn(kTarget, "bridge accept failed", {{"listener", label}, {"error", ec.message()}});
      co_await pause(endpoints.accept_retry_pause);
      continue;
    }
    take_connection(std::move(stream), connection_executor, context, shared);
    for (int more = 0; more < kAcceptBatch && !stop->get() && live->load() < shared->live_cap; ++more) {
      asio::any_io_executor next_executor = asio::make_strand(base);
      boost::system::error_code again;
      tcp::socket next = acceptor.accept(next_executor, again);
      if (again) break;  // none waiting (or a failure the next wait reports)
      take_connection(std::move(next), next_executor, context, shared);
    }
  }
}

}  // namespace

asio::awaitable<Result<BridgeServer>> BridgeServer::bind(std::uint16_t port,
                                                         std::optional<std::string> bind_address,
                                                         BridgeRuntimeContext context, ServerConfig config) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const auto executor = base_executor(current);
  if (!config.sessions) config.sessions = std::make_shared<SessionRegistry>();
  std::vector<Listener> listeners;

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
    // The address alone, IPv4 or IPv6 (brackets allowed), surrounding blanks ignored: joined with the port
    // as text, a bare IPv6 address or a spaced one would never parse.
    std::string_view host = diagnostics::text::trim(*bind_address);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code parse_error;
    const auto address = asio::ip::make_address(std::string(host), parse_error);
    if (parse_error) co_return std::unexpected(BridgeServerError::io("invalid socket address syntax"));
    const std::optional<tcp::endpoint> where = tcp::endpoint(address, port);
    auto acceptor = bind_plain(*where);
    if (!acceptor) co_return std::unexpected(BridgeServerError::io(acceptor.error().message()));
    listeners.push_back({where->address().is_v4() ? "ipv4" : "ipv6", std::move(*acceptor)});
    log::debug(kTarget, "bridge listener bound on override", {{"port", port}});
  } else {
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

BridgeServerHandle BridgeServer::spawn() && {
  BridgeServerHandle handle;
  handle.stop_ = std::make_shared<runtime::WatchCell<bool>>(false);
  handle.endpoints_ = config_->endpoints;
  auto shared = std::make_shared<ServerShared>();
  shared->config = config_;
  const auto& endpoints = config_->endpoints;
  const asio::any_io_executor reports =
      listeners_.empty() ? asio::any_io_executor{} : base_executor(listeners_.front().acceptor.get_executor());
  // Room for the connection tasks (the pending places, the sessions, and under a crowd as many again
  // accepted but not yet given their verdict) beside what the rest of the program uses; where the hard limit
  // has none, a smaller table (never below 64, the size that held before the crowds). The known addresses'
  // own places are one per phone proven there, up to the paired-phone limit.
  const std::size_t reserved = endpoints.known_addresses * handlers::pairing::peer_store::kMaxPairedDevices;
  const std::size_t beside = socket_opts::kDescriptorsBesideTheBridge;
  const std::size_t limit =
      socket_opts::raise_descriptor_limit(4 * (endpoints.max_unauthenticated + reserved) + beside);
  std::size_t strangers = endpoints.max_unauthenticated;
  if (limit < 4 * (strangers + reserved) + beside) {
    const std::size_t room = limit > beside / 2 ? (limit - beside / 2) / 4 : 0;
    strangers = std::clamp<std::size_t>(room > reserved ? room - reserved : 0, std::min<std::size_t>(64, strangers),
                                        strangers);
    log::warn(kTarget, "bridge: the open-file limit leaves room for fewer pending connections",
              {{"limit", limit}, {"pending", strangers}});
  }
  shared->live_cap = 2 * (strangers + reserved);
  shared->pending = PendingTable::make({.total = strangers,
                                        .per_address = endpoints.max_unauthenticated_per_address,
                                        .report_interval = endpoints.pending_report_interval,
                                        .known_addresses = endpoints.known_addresses,
                                        .known_per_phone = endpoints.known_per_phone,
                                        .phones_per_address = handlers::pairing::peer_store::kMaxPairedDevices,
                                        .known_for = endpoints.known_address_for},
                                       reports, &log_pending_report);
  handle.tasks_.reserve(listeners_.size());
  for (auto& listener : listeners_) {
    BridgeServerHandle::Task task;
    task.label = listener.label;
    boost::system::error_code ignored;
    task.local = listener.acceptor.local_endpoint(ignored);
    task.executor = asio::make_strand(base_executor(listener.acceptor.get_executor()));
    task.done = std::make_shared<runtime::SetOnce<bool>>();
    auto abort = std::make_shared<asio::cancellation_signal>();
    task.abort = abort;
    auto done = task.done;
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
  if (stop_) stop_->set(true);
  for (auto& task : tasks_) {
    auto done = task.done;
    auto finished = co_await within(endpoints_.accept_stop_wait, done->wait());
    if (finished) continue;
    auto abort = std::static_pointer_cast<asio::cancellation_signal>(task.abort);
    asio::post(task.executor, [abort] { abort->emit(asio::cancellation_type::terminal); });
    (void)co_await within(endpoints_.accept_abort_wait, done->wait());
  }
  tasks_.clear();
  stop_.reset();
}

std::vector<std::pair<std::string, tcp::endpoint>> BridgeServerHandle::bound() const {
  std::vector<std::pair<std::string, tcp::endpoint>> out;
  for (const auto& t : tasks_) out.emplace_back(t.label, t.local);
  return out;
}

}  // namespace quorva::network::bridge::transport
