#include "network/bridge/transport/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/transport/codec.hpp"
#include "network/bridge/transport/io.hpp"
#include "network/bridge/transport/line_throttle.hpp"
#include "network/connection_state.hpp"
#include "network/events.hpp"
#include "network/paired_devices.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"

namespace quorva::network::bridge::transport {

namespace asio = boost::asio;
using framing::BridgeServerError;
using framing::Result;
using io::bytes_of;
using io::close_quietly;
using io::error_frame;
using io::kTarget;
using io::within;
namespace peer_store = handlers::pairing::peer_store;

struct Session::Io {
  explicit Io(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool write_failed = false;     // the writer could not write and has stopped
  bool close_requested = false;  // the desktop asked the session to end
  bool closing = false;          // the session is ending; write errors are expected now
};

namespace {

// A session's end is one line per connection, which a phone reconnecting in a loop can cause: a few a
// second, the rest counted.
LineThrottle peer_closed_lines;
LineThrottle read_error_lines;

// Writes what the socket takes at once, without waiting: the bytes written (none when its buffer is full).
std::size_t write_now(tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                      boost::system::error_code& ec) {
  constexpr std::size_t kMaxPieces = 64;
  std::array<iovec, kMaxPieces> pieces{};
  const std::size_t count = std::min(buffers.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i)
    pieces[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr msg{};
  msg.msg_iov = pieces.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

// Drops the first `n` bytes of `buffers`.
void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto it = buffers.begin();
  while (it != buffers.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  if (it != buffers.end()) *it += n;
  buffers.erase(buffers.begin(), it);
}

// The writer: the only user of the sending cipher. Writes queued messages in order until the queue is
// closed and drained or a write fails; then closes the queue so no producer waits on it. Messages already
// queued behind the first go out in the same write, which keeps a token stream from costing one system call
// per token. What the socket takes at once is written on the spot, so a paced stream's frame costs no
// further trip through the scheduler; only the rest waits for room. Each message is sealed in its own
// buffer and freed once written, before the writer waits again, so a producer pacing itself by
// wait_caught_up() knows its last message is out of the heap.
asio::awaitable<void> write_loop(std::shared_ptr<Session::Io> io, crypto::noise::TransportState sending,
                                 framing::OutboundReceiver queue) {
  constexpr std::size_t kBatchBytes = 256 * 1024;
  struct Sealed {
    std::array<std::uint8_t, 4> head;
    std::string message;
  };
  std::vector<Sealed> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto first = co_await queue.receive();
    if (!first) break;
    std::size_t bytes = 0;
    std::optional<BridgeServerError> failure;
    auto add = [&](std::string message) {
      auto head = codec::seal_in_place(sending, message);
      if (head) {
        bytes += head->size() + message.size();
        batch.push_back({*head, std::move(message)});
      } else if (head.error().kind == BridgeServerError::Kind::frame_too_large) {
        log::warn(kTarget, "bridge: outbound message too large for one frame; dropped",
                  {{"bytes", message.size()}});
      } else {
        failure = head.error();
      }
    };
    add(std::move(*first));
    first.reset();
    while (!failure && bytes < kBatchBytes) {
      auto more = queue.try_receive();
      if (!more) break;
      add(std::move(*more));
    }
    boost::system::error_code ec;
    if (!batch.empty()) {
      buffers.clear();
      for (const auto& sealed : batch) {
        buffers.push_back(asio::buffer(sealed.head));
        buffers.push_back(asio::buffer(sealed.message));
      }
      consume(buffers, write_now(io->socket, buffers, ec));
      if (!ec && !buffers.empty()) {
        auto [write_error, n] =
            co_await asio::async_write(io->socket, buffers, asio::as_tuple(asio::use_awaitable));
        ec = write_error;
      }
      batch.clear();
    }
    if (failure || ec) {
      if (!io->closing)
        log::info(kTarget, "bridge write failed; closing",
                  {{"error", ec ? ec.message() : failure->display()}});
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
      if (next.error().kind == runtime::BroadcastError::Kind::lagged) continue;
      co_return;
    }
    auto bytes = framing::broadcast_bytes(*next);
    if (!bytes) continue;
    auto sent = co_await outbound.send(std::move(*bytes));
    if (!sent) co_return;
  }
}

}  // namespace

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
      cancel_flags_(std::make_shared<runtime::AsyncMutex<CancelFlags>>()) {
  context_.session_attested = std::make_shared<std::atomic<bool>>(false);
}

Session::~Session() = default;

asio::awaitable<bool> Session::open() {
  if (!device_id_) co_return true;
  const std::string id = *device_id_;
  // Every removal takes the row before it closes the device's sessions, and this session is registered
  // before this read: either the removal reaches the session or the row is already gone here.
  auto store = context_.secret_store;
  auto devices = co_await runtime::blocking([&] { return paired_devices::PAIRED_DEVICES.try_load(*store); });
  const auto row = devices ? std::find_if(devices->begin(), devices->end(),
                                          [&](const paired_devices::PairedDevice& d) { return d.id == id; })
                           : std::vector<paired_devices::PairedDevice>::iterator{};
  // An unreadable list removes nothing either, so it does not end the session.
  if (devices && row == devices->end()) {
    log::info(kTarget, "bridge: the device was removed before its session opened; closing");
    co_return false;
  }
  counted_ = true;
  std::uint64_t before = 0;
  {
    auto counts = co_await context_.device_session_counts->lock();
    before = (*counts)[id]++;
  }
  if (before == 0) {
    co_await runtime::blocking([&] { peer_store::set_device_reachability(context_, id, true); });
    events::emit(context_.app_handle, events::kDeviceOnline, events::DeviceEvent{id});
  }
  if (context_.status_reporter) {
    std::string name(peer_store::kDefaultDisplayName);
    if (devices && !row->display_name.empty()) name = row->display_name;
    PeerDescriptor peer{id, std::move(name), peer_store::unix_now()};
    co_await context_.status_reporter->mark_peer_connected(std::move(peer));
  }
  co_return true;
}

asio::awaitable<Result<>> Session::run() {
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the phone is reported online, so a broadcast sent in answer to "device:online" reaches
  // it (the channel holds what arrives meanwhile).
  auto broadcasts = context_.peer_broadcast.subscribe();

  auto ended = std::make_shared<runtime::SetOnce<bool>>();
  std::uint64_t registration = 0;
  auto sessions = config_->sessions;
  if (sessions && device_id_) {
    std::weak_ptr<Io> weak = io_;
    registration = sessions->add({*device_id_,
                                  [weak, executor] {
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
  // Registered first, so a removal of the device from now on ends this session.
  if (!co_await open()) io_->close_requested = true;

  auto [outbound, queue] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
  auto writer_done = std::make_shared<runtime::SetOnce<bool>>();
  asio::co_spawn(executor, write_loop(io_, std::move(*sending_), std::move(queue)),
                 [writer_done](std::exception_ptr) { writer_done->set(true); });
  sending_.reset();
  auto forwarder_abort = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor, forward_broadcasts(std::move(broadcasts), outbound),
      asio::bind_cancellation_slot(forwarder_abort->slot(), [forwarder_abort](std::exception_ptr) {}));

  started_ = std::chrono::steady_clock::now();
  const Ending ending = co_await loop(outbound);

  // The writer: after an expiry it gets the notice and what is queued before it out first; otherwise the
  // socket goes at once.
  const auto& endpoints = config_->endpoints;
  if (ending == Ending::expired) {
    auto notice = outbound.send(error_frame("session_expired"));
    (void)co_await within(endpoints.session_drain_wait, std::move(notice));
    outbound.close();
    auto drained = writer_done->wait();
    auto in_time = co_await within(endpoints.session_drain_wait, std::move(drained));
    (void)in_time;
  } else {
    io_->closing = true;
    outbound.close();
  }
  io_->closing = true;
  close_quietly(io_->socket);
  co_await writer_done->wait();

  forwarder_abort->emit(asio::cancellation_type::terminal);
  co_await teardown();
  if (sessions && registration) sessions->remove(registration);
  ended->set(true);
  if (refused_) co_return std::unexpected(*refused_);
  co_return Result<>{};
}

asio::awaitable<Session::Ending> Session::loop(const framing::OutboundSender& outbound) {
  const auto& endpoints = config_->endpoints;
  codec::FrameReader reader;
  for (;;) {
    if (io_->write_failed) co_return Ending::write_failed;
    if (io_->close_requested) {
      log::info(kTarget, "bridge: session closed by the desktop");
      co_return Ending::closed_by_desktop;
    }
    if (options_.first_plaintext) {
      frames_ = 1;
      std::string first = std::move(*options_.first_plaintext);
      options_.first_plaintext.reset();
      co_await proven();
      if (!co_await deliver(std::move(first), outbound)) co_return Ending::refused_frame;
      continue;
    }
    auto frame = co_await reader.read(io_->socket);
    if (!frame) {
      if (io_->write_failed) co_return Ending::write_failed;
      if (io_->close_requested) {
        log::info(kTarget, "bridge: session closed by the desktop");
        co_return Ending::closed_by_desktop;
      }
      if (frame.error().kind == BridgeServerError::Kind::remote_closed) {
        throttled_info(peer_closed_lines, kTarget, "bridge peer closed");
        co_return Ending::peer_closed;
      }
      throttled_info(read_error_lines, kTarget, "bridge read error", log::Field{"error", frame.error().display()});
      co_return Ending::read_error;
    }
    log::info(kTarget, "bridge: raw frame received", {{"ct_bytes", frame->size()}});
    if (frames_ < std::numeric_limits<std::uint64_t>::max()) ++frames_;
    const auto age = std::chrono::steady_clock::now() - started_;
    if (frames_ > endpoints.session_max_frames || age >= endpoints.session_max_age) {
      log::info(kTarget, "bridge: session expired — tearing down",
                {{"frames", frames_},
                 {"duration_secs", static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::seconds>(age).count())}});
      co_return Ending::expired;
    }
    auto plain = receiving_.decrypt(*frame);
    if (!plain) {
      log::warn(kTarget, "bridge decrypt failed; closing", {{"error", plain.error().display()}});
      co_return Ending::decrypt_failed;
    }
    co_await proven();
    if (!co_await deliver(std::string(plain->begin(), plain->end()), outbound))
      co_return Ending::refused_frame;
  }
}

asio::awaitable<void> Session::proven() {
  if (auto tell = std::exchange(options_.on_proven, nullptr)) tell();
  if (!options_.upgrade_fingerprint || !device_id_) co_return;
  // The phone admitted under an old row without a fingerprint has now proven its key: bind the row to it.
  const std::string id = *device_id_;
  const std::string fp = std::move(*options_.upgrade_fingerprint);
  options_.upgrade_fingerprint.reset();
  auto upgraded =
      co_await runtime::blocking([&] { return peer_store::upgrade_legacy_fingerprint(context_, id, fp); });
  if (!upgraded)
    log::warn(kTarget, "bridge: failed to record the fingerprint of a legacy paired device",
              {{"error", upgraded.error().display()}});
  else if (*upgraded)
    log::info(kTarget, "bridge: legacy paired device now keyed by its fingerprint", {{"fingerprint", fp}});
}

asio::awaitable<bool> Session::deliver(std::string plaintext, const framing::OutboundSender& outbound) {
  auto accepted = chunks_.accept(plaintext);
  if (!accepted) {
    refused_ = accepted.error();
    co_return false;
  }
  if (!*accepted) co_return true;
  const std::string request = std::move(**accepted);
  Result<> dispatched;
  if (config_->dispatch)
    dispatched = co_await config_->dispatch(request, context_, cancel_flags_, outbound, device_id_);
  else
    dispatched = co_await router::dispatch_frame(request, context_, cancel_flags_, outbound, device_id_);
  if (!dispatched) log::warn(kTarget, "bridge dispatch error", {{"error", dispatched.error().display()}});
  co_return true;
}

asio::awaitable<void> Session::teardown() {
  // The generations still running are cut by this end: their replay entries say so before the raised flag
  // lets a stream finish (a flag the phone raised itself is its cancel, a plain end). Nothing else raises
  // these flags now, as the session's loop, the only caller of the cancel handler, has ended.
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> running;
  {
    auto flags = co_await cancel_flags_->lock();
    for (auto& [id, flag] : *flags)
      if (!flag->load()) running.emplace_back(id, flag);
  }
  if (!running.empty() && context_.generate_replays) {
    auto replays = co_await context_.generate_replays->lock();
    for (const auto& [id, flag] : running) {
      auto it = replays->find(job_records::ReplayKey{device_id_, id});
      if (it != replays->end() && !it->second.done && it->second.cancel == flag) it->second.cut = true;
    }
  }
  {
    auto flags = co_await cancel_flags_->lock();
    for (auto& [id, flag] : *flags) flag->store(true);
  }
  if (!device_id_) co_return;
  const std::string id = *device_id_;

  bool unconfirmed_now = false;
  std::uint64_t count = 0;
  {
    auto unconfirmed = co_await context_.unconfirmed_pairing_device->lock();
    unconfirmed_now = *unconfirmed == id;
    {
      auto counts = co_await context_.device_session_counts->lock();
      auto it = counts->find(id);
      count = it == counts->end() ? 0 : it->second;
    }
    if (unconfirmed_now) unconfirmed->reset();
  }

  if (!counted_) {
    // Its row went before the session opened; an unconfirmed pairing's mark and key go with it.
    if (unconfirmed_now) {
      auto removed =
          co_await runtime::blocking([&] { return peer_store::remove_paired_peer_inner(context_, id, false); });
      if (!removed)
        log::warn(kTarget, "failed to remove unconfirmed paired peer", {{"error", removed.error().display()}});
    }
    co_return;
  }

  if (unconfirmed_now && count < 2) {
    // Paired through the QR code but never confirmed on the desktop: it does not stay paired.
    auto removed =
        co_await runtime::blocking([&] { return peer_store::remove_paired_peer_inner(context_, id, false); });
    if (!removed)
      log::warn(kTarget, "failed to remove unconfirmed paired peer", {{"error", removed.error().display()}});
    {
      auto counts = co_await context_.device_session_counts->lock();
      counts->erase(id);
    }
    if (context_.status_reporter) co_await context_.status_reporter->mark_peer_disconnected(id);
    co_return;
  }

  {
    auto counts = co_await context_.device_session_counts->lock();
    auto it = counts->find(id);
    if (it == counts->end()) co_return;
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
