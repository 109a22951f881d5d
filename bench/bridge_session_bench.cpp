// One bridge session on loopback: how many token frames per second a handler can push through it to the
// phone, and the latency each frame adds between the handler's push and the phone's socket (time from
// push_json to the decrypted frame in the phone's hands) for a paced stream. Targets: at least 2,000
// frames/s, p99 under 5 ms.
//
// The core is booted on a temporary home with an in-memory secret store; the phone is a plain blocking
// client that pairs through a stored device key and asks the handler for a burst of token frames.
// area: network
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "diagnostics/log.hpp"
#include "network/paired_devices.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_service.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
using Clock = std::chrono::steady_clock;

// Keeps secrets in a map for the life of the process. The mutex covers each call, since the rig's
// thread and the runtime's coroutines can both reach the store. Values are copied in and out, so
// no caller holds a reference into the map once the lock is released.
class MemoryStore final : public storage::SecretStore {
 public:
  storage::StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(key)] = storage::Bytes(value.begin(), value.end());
    return {};
  }
  storage::StorageResult<std::optional<storage::Bytes>> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(key));
    // A missing key is a success holding an empty optional, not an error; remove likewise succeeds
    // when the key is absent.
    if (it == entries_.end()) return std::optional<storage::Bytes>();
    return std::optional<storage::Bytes>(it->second);
  }
  storage::StorageResult<void> remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(key));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, storage::Bytes> entries_;
};

// Both operations finish at once and report success without announcing anything. The phone does
// not need discovery, because the rig reads the port straight from the bridge.
class QuietAdvertiser final : public network::Advertiser {
 public:
  boost::asio::awaitable<std::expected<void, network::lan::LanError>> start(std::string) override {
    co_return std::expected<void, network::lan::LanError>{};
  }
  boost::asio::awaitable<void> stop() override { co_return; }
};

// The handler and the phone run in one process and share this steady clock, so their stamps can be
// subtracted directly and a change of the wall clock does not disturb them.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// {"type":"bench","n":N,"gap_us":G}: N token frames, each stamped with the time of its push, G microseconds
// apart (0: as fast as the queue takes them).
boost::asio::awaitable<network::bridge::framing::Result<>> bench_handler(
    std::string_view bytes, const network::BridgeRuntimeContext&,
    const network::bridge::router::SessionCancelFlags&,
    const network::bridge::framing::OutboundSender& outbound, const std::optional<std::string>&) {
  // With exceptions turned off, malformed input gives a discarded value, which fails the is_object
  // test below. Such input, like a message of another type, ends in success with nothing pushed.
  auto request = nlohmann::json::parse(bytes, nullptr, false);
  if (!request.is_object() || request.value("type", "") != "bench")
    co_return network::bridge::framing::Result<>{};
  const int n = request.value("n", 0);
  const auto gap = std::chrono::microseconds(request.value("gap_us", 0));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pace(executor);
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (gap.count() > 0) {
      // Deadlines advance from the start time, not from the end of the previous push, so one late
      // push does not shift the rest. With a gap of 500 us they fall 500, 1000 and 1500 us after
      // the start; if the second is late, the third still aims at 1500. A deadline already past
      // completes without further delay.
      next += gap;
      pace.expires_at(next);
      co_await pace.async_wait(boost::asio::use_awaitable);
    }
    nlohmann::json token = nlohmann::json::object();
    token["type"] = "token";
    token["request_id"] = "bench";
    token["token"] = " lorem";
    token["seq"] = i;
    // Stamped last, just before the push, so building the token is left out of the latency while
    // everything from push_json onwards counts.
    token["pushed_ns"] = now_ns();
    auto pushed = co_await network::bridge::framing::push_json(outbound, std::move(token));
    // A failed push ends the burst at once and hands the error to the caller; the phone then gets
    // fewer than n frames.
    if (!pushed) co_return std::unexpected(pushed.error());
  }
  co_return network::bridge::framing::Result<>{};
}

// A blocking client that owns its socket. The transport stays empty until the rig has finished the
// handshake, and send_json and decryption need it filled. The frame calls work without it, which
// is how the handshake messages themselves travel.
struct Phone {
  int fd = -1;
  std::optional<crypto::noise::TransportState> transport;

  ~Phone() {
    if (fd >= 0) ::close(fd);
  }
  // A stream socket may deliver a frame in pieces, so this loops until n bytes have arrived. It
  // returns false on an error or when the peer closes first, and true at once when n is 0.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Puts a four-byte big-endian length before the payload; the length does not count those four
  // bytes. A payload of 300 bytes gets the header 00 00 01 2C.
  bool write_frame(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> buf(4 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    buf[0] = static_cast<std::uint8_t>(n >> 24);
    buf[1] = static_cast<std::uint8_t>(n >> 16);
    buf[2] = static_cast<std::uint8_t>(n >> 8);
    buf[3] = static_cast<std::uint8_t>(n);
    std::copy(payload.begin(), payload.end(), buf.begin() + 4);
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the process.
    return ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size());
  }
  std::optional<std::vector<std::uint8_t>> read_frame() {
    std::uint8_t head[4];
    if (!read_exact(head, 4)) return std::nullopt;
    // The bytes are widened to unsigned 32 bits before shifting; otherwise they would be promoted
    // to int, and a first byte of 128 or more would shift into the sign bit.
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    std::vector<std::uint8_t> body(n);
    if (!read_exact(body.data(), n)) return std::nullopt;
    return body;
  }
  bool send_json(const nlohmann::json& j) {
    const std::string text = j.dump();
    // Encrypting advances the transport's message counter, so frames have to go out in the order
    // in which they were encrypted.
    auto m = transport->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return m && write_frame(*m);
  }
};

struct Rig {
  std::filesystem::path home;
  std::unique_ptr<runtime::IoRuntime> rt;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<network::BridgeService> bridge;
  Phone phone;
  bool ready = false;

  // Builds the session from end to end: a temporary home, a store that already knows the phone,
  // the bridge on loopback, then the phone's connection and handshake. Each failure it checks for
  // returns early and leaves ready false, which the benchmarks test before they use the phone. The
  // destructor copes with a rig that stopped partway.
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) return;
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    // These variables take precedence over HOME under the XDG convention, so they are cleared
    // along with the change of HOME, before the core boots.
    for (auto var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(var);
    log::set_filter("warn");

    auto store = std::make_shared<MemoryStore>();
    const auto identity = *crypto::StaticKeypair::generate();
    crypto::Key32 device_key{};
    // Both ends need this same key: it is stored under the phone's id for the bridge and passed as
    // the psk to the phone's handshake below.
    device_key.fill(0x5a);
    network::paired_devices::PairedDevice row;
    row.id = "bench-phone";
    // The fingerprint comes from the same key pair whose private half the phone uses in the
    // handshake, so the stored row and the connecting phone match.
    row.fingerprint = crypto::fingerprint(identity.public_key);
    row.fingerprint_version = 2;
    (void)network::paired_devices::PAIRED_DEVICES.save(*store, std::vector{row});
    (void)store->put_text(network::bridge::handlers::pairing::peer_store::peer_psk_key(row.id),
                          crypto::base64::encode(device_key));

    rt = std::make_unique<runtime::IoRuntime>(4);
    state = state::AppState::boot(store);
    network::BridgeServiceOptions options;
    options.advertiser = std::make_shared<QuietAdvertiser>();
    options.dispatch = &bench_handler;
    bridge = std::make_shared<network::BridgeService>(0, state->mdns_suffix, std::move(options));
    // The coroutine runs on the runtime while this thread blocks in get(), so the bridge has
    // finished starting before its address is asked for.
    auto started =
        boost::asio::co_spawn(rt->executor(),
                              bridge->start(state->bridge_runtime_context(), std::string("127.0.0.1"),
                                            crypto::base64::encode(state->static_keypair->public_key)),
                              boost::asio::use_future)
            .get();
    if (!started) return;
    auto bound = boost::asio::co_spawn(rt->executor(), bridge->listening(), boost::asio::use_future).get();
    if (bound.empty()) return;

    phone.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(phone.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is whatever the bridge reports it is listening on, so the benchmark does not depend
    // on a fixed port being free.
    a.sin_port = htons(bound[0].second.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(phone.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The phone is the initiator and has to know the desk's public key and the shared key
    // beforehand. One message goes each way, and only then can the handshake state be turned into
    // a transport.
    auto hs = crypto::noise::HandshakeState::create(
        crypto::noise::kBridgeProtocol, crypto::noise::Role::initiator, identity.private_key,
        {.remote_static = state->static_keypair->public_key, .psk = device_key});
    auto m1 = hs->write_message({});
    if (!phone.write_frame(*m1)) return;
    auto reply = phone.read_frame();
    if (!reply || !hs->read_message(*reply)) return;
    auto t = std::move(*hs).into_transport();
    if (!t) return;
    phone.transport.emplace(std::move(*t));
    // Set last, so true means that the connection is up and the transport is filled.
    ready = true;
  }

  // The order matters. The phone hangs up first, the bridge is stopped while the runtime can still
  // run its coroutine, and the runtime stops only after the connections have drained or the wait
  // has run out. The home directory goes last, once the runtime has been stopped.
  ~Rig() {
    if (phone.fd >= 0) ::close(phone.fd);
    // Marks the socket as closed, so that Phone's own destructor, which runs afterwards, does not
    // close the same number again.
    phone.fd = -1;
    if (bridge) {
      boost::asio::co_spawn(rt->executor(), bridge->stop(), boost::asio::use_future).get();
      // Waits at most 500 times 10 ms, about 5 seconds, for the sessions to end.
      for (int i = 0; i < 500 && bridge->live_connections() > 0; ++i) ::usleep(10'000);
    }
    if (rt) rt->stop();
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

// Built on first use and shared by both benchmarks, so the cost of booting and pairing is paid
// once, outside the timed loops. It is torn down at process exit.
Rig& rig() {
  static Rig r;
  return r;
}

// Sends one request and reads the burst it asks for; false when the session broke.
bool run_burst(Rig& r, int n, int gap_us, std::vector<double>& latencies_us) {
  if (!r.phone.send_json({{"type", "bench"}, {"n", n}, {"gap_us", gap_us}})) return false;
  for (int i = 0; i < n; ++i) {
    // Frames are read strictly one after another, and exactly n of them, so none is left over to
    // be mistaken for part of the next burst.
    auto frame = r.phone.read_frame();
    if (!frame) return false;
    // Taken as soon as the whole frame has been read, so the phone's own decryption and parsing do
    // not add to that frame's latency.
    const auto received = now_ns();
    auto plain = r.phone.transport->decrypt(*frame);
    if (!plain) return false;
    auto token = nlohmann::json::parse(plain->begin(), plain->end());
    // Nanoseconds to microseconds: a token pushed at 1,000,000 and received at 1,250,000 gives
    // 250. Samples are appended, so the vector gathers all bursts of a run.
    latencies_us.push_back(static_cast<double>(received - token["pushed_ns"].get<std::int64_t>()) / 1000.0);
  }
  return true;
}

// Sorts the caller's vector in place and picks by rank. For 2,000 samples and p = 0.99 the index
// is 1980; the min keeps p = 1 inside the vector. The vector must not be empty, since size() - 1
// would wrap around.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Throughput: the handler pushes as fast as the session writes (back-pressure through the 64-frame queue).
void BM_TokenFramesPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready) {
    state.SkipWithError("bridge rig did not start");
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  std::vector<double> latencies_us;
  std::int64_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The interval starts before the request is sent, so the rate includes the request's trip to
    // the handler as well as the burst.
    const auto t0 = Clock::now();
    if (!run_burst(r, burst, 0, latencies_us)) {
      state.SkipWithError("session broke");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    frames += burst;
  }
  state.SetItemsProcessed(frames);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  std::printf("bridge session throughput: %.0f token frames/s (target >= 2000), burst %d\n",
              static_cast<double>(frames) / seconds, burst);
}
// Real time is used because this thread mostly waits on the socket while the runtime's threads do
// the work; its own CPU time would say little.
BENCHMARK(BM_TokenFramesPerSecond)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_rate = bench::declare({.run = "BM_TokenFramesPerSecond", .name = "bridge_session.frames_per_s",
                                           .counter = "frames_per_s", .unit = "1/s", .target = ">=2000"});

// Latency: a stream paced like a fast model (one token every `gap` microseconds); time from the handler's
// push to the decrypted frame at the phone.
void BM_PushToPhoneLatency(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready) {
    state.SkipWithError("bridge rig did not start");
    return;
  }
  const int gap_us = static_cast<int>(state.range(0));
  constexpr int kTokens = 400;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    if (!run_burst(r, kTokens, gap_us, latencies_us)) {
      state.SkipWithError("session broke");
      return;
    }
  }
  const double p50 = percentile(latencies_us, 0.50);
  const double p99 = percentile(latencies_us, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies_us.size()));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  // The last element is the maximum only because percentile has already sorted the vector.
  state.counters["max_us"] = latencies_us.back();
  std::printf(
      "bridge session push-to-socket latency at one token per %d us: p50 %.0f us, p99 %.0f us "
      "(target < 5000 us), %zu frames\n",
      gap_us, p50, p99, latencies_us.size());
}
// Five iterations of 400 tokens give 2,000 samples for each gap. A fixed count also keeps the
// library from rerunning the function to find one. At 500 us an iteration lasts at least about 200
// ms, at 50 us about 20 ms.
BENCHMARK(BM_PushToPhoneLatency)
    ->Arg(500)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
const bool declared_latency = bench::declare({.run = "BM_PushToPhoneLatency", .name = "bridge_session.push_p99",
                                              .counter = "p99_us", .unit = "us", .target = "<5000"});

}  // namespace
