// A paired phone's reconnects while loopback hosts hold the bridge port with idle connections: one other
// address (127.0.0.2) that keeps as many sockets open as it can, renewing each one the desktop closes, and
// 1,000 addresses of 127/8 doing the same together. The phone (127.0.0.1) connects with its long-lived key,
// completes the handshake and has one request answered, again and again. Reports, per flood, the share of
// reconnects that succeed (target: at least 99%) and their p50/p99/max time (target: p99 within 1 s), with
// a quiet baseline, under the production limits (64 pending in all, 4 per address, 5 s to the first byte).
// area: network
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "network/bridge_harness.hpp"
#include "support/test_phone.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
namespace testing = quorva::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int idle_connection(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds up to `hold` idle connections from `sources` (taken in turn), replacing each one the desktop closes.
struct Flood {
  std::vector<std::string> sources;
  std::uint16_t port = 0;
  std::size_t hold = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> opened{0}, closed{0};

  void run() {
    std::vector<pollfd> held;
    std::size_t next = 0;
    while (!stop) {
      while (held.size() < hold && !stop) {
        const int fd = idle_connection(sources[next++ % sources.size()], port);
        if (fd < 0) break;
        held.push_back({fd, POLLIN | POLLRDHUP, 0});
        ++opened;
      }
      if (::poll(held.data(), held.size(), 5) <= 0) continue;
      std::erase_if(held, [&](const pollfd& p) {
        if (p.revents == 0) return false;
        ::close(p.fd);
        ++closed;
        return true;
      });
    }
    for (const auto& p : held) ::close(p.fd);
  }
};

struct Figures {
  int tries = 0, ok = 0;
  std::vector<double> ms;
};

void reconnects(testing::BridgeHarness& h, const testing::TestPhone& paired, int tries, Figures& out) {
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    testing::TestPhone phone(paired.identity());
    bool ok = phone.connect("127.0.0.1", h.port) &&
              phone.handshake(h.state->static_keypair->public_key, paired.long_lived_psk(), 5s).has_value() &&
              phone.send_json({{"type", "device_info"}, {"request_id", "r"}}) &&
              phone.read_until_type("device_info_reply", 5s).has_value();
    ++out.tries;
    if (ok) {
      ++out.ok;
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
}

void print(const char* name, const char* id, Figures& f, const Flood* flood) {
  std::sort(f.ms.begin(), f.ms.end());
  auto at = [&](double q) {
    return f.ms.empty() ? 0.0 : f.ms[std::min(f.ms.size() - 1, static_cast<std::size_t>(q * f.ms.size()))];
  };
  std::printf("%-26s reconnects %d/%d ok (%.1f%%); p50 %.1f ms, p99 %.1f ms, max %.1f ms",
              name, f.ok, f.tries, 100.0 * f.ok / std::max(1, f.tries), at(0.5), at(0.99),
              f.ms.empty() ? 0.0 : f.ms.back());
  if (flood)
    std::printf("; flood opened %llu connections, %llu closed by the desktop",
                static_cast<unsigned long long>(flood->opened.load()),
                static_cast<unsigned long long>(flood->closed.load()));
  std::printf("\n");
  const std::string figure = std::string("pending_flood.") + id;
  bench::figure(figure + ".reconnects_ok", 100.0 * f.ok / std::max(1, f.tries), "%", {}, flood ? ">=99" : "-");
  bench::figure(figure + ".reconnect_p99", at(0.99), "ms", {}, flood ? "<=1000" : "-");
}

void BM_PhoneReconnectsThroughPendingFloods(benchmark::State& bench) {
  log::set_filter("warn");
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto endpoints = testing::short_endpoints();
  const network::Endpoints production;
  endpoints.handshake_deadline = production.handshake_deadline;
  testing::BridgeHarness h(endpoints);
  if (!h.start()) {
    bench.SkipWithError("the bridge did not start");
    return;
  }
  testing::TestPhone paired;
  h.pair(paired);
  h.confirm_pairing();
  paired.close();

  const int kTries = bench::pick(300, 10);
  for (auto _ : bench) {
    Figures quiet;
    reconnects(h, paired, bench::pick(50, 5), quiet);
    print("quiet", "quiet", quiet, nullptr);

    struct Setup {
      const char* name;
      const char* id;
      std::vector<std::string> sources;
      std::size_t hold;
    };
    std::vector<std::string> thousand;
    for (int i = 0; i < bench::pick(1000, 50); ++i)
      thousand.push_back("127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    const std::vector<Setup> setups = {
        {"one address (127.0.0.2)", "one_address", {"127.0.0.2"}, bench::pick<std::size_t>(256, 32)},
        {"1,000 addresses of 127/8", "thousand_addresses", thousand, thousand.size()},
    };
    for (const auto& s : setups) {
      Flood flood;
      flood.sources = s.sources;
      flood.port = h.port;
      flood.hold = s.hold;
      std::thread t([&] { flood.run(); });
      // Let the flood take the table before the phone tries.
      while (flood.opened.load() < s.hold) std::this_thread::yield();
      Figures f;
      reconnects(h, paired, kTries, f);
      flood.stop = true;
      t.join();
      print(s.name, s.id, f, &flood);
      testing::BridgeHarness::clear_rate_limits();
    }
  }
}

BENCHMARK(BM_PhoneReconnectsThroughPendingFloods)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
