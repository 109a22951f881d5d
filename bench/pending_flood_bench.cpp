// A paired phone's reconnects while loopback hosts hold the bridge port: idle connections from one other
// address (127.0.0.2) that keeps as many sockets open as it can, renewing each one the desktop closes, and
// from 1,000 addresses of 127/8 doing the same together; and a crowd of half-finished handshakes (a first
// message begun, never ended) from 200 and from 1,000 addresses, held (opened once) or churned (reopened at
// once whenever the desktop closes or refuses one). The phone (127.0.0.1) connects with its long-lived key,
// completes the handshake and has one request answered, again and again. Reports, per flood, the share of
// reconnects that succeed (target: at least 99%) and their p50/p99/max time (target: p99 within 1 s), the
// desktop's descriptors, resident memory and processor use beside the quiet baseline, and the bytes of log
// lines written per minute of flood (with the phone away; for the quiet cases, the phone's own reconnects), under the production limits (the pending table, 4 per address, 5 s to
// the first byte, 30 s to the end of the handshake).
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
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"
#include "network/bridge_harness.hpp"
#include "support/crowd_flood.hpp"
#include "support/junk_flood.hpp"
#include "support/test_phone.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
namespace testing = quorva::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        const int fd = testing::connect_from(sources[next++ % sources.size()], port);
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

// The bytes of the log lines the program would write (the file's line layout), at the production level.
class CountingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    bytes_ += diagnostics::log_output::format_line(record).size();
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

double seconds_of(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

std::chrono::nanoseconds cpu_clock(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// What the desktop used while the phone reconnected: the process less the flood's and the phone's threads.
struct Usage {
  Clock::time_point wall_start = Clock::now();
  std::chrono::nanoseconds process_start = cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
  std::chrono::nanoseconds phone_start = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
  std::uint64_t log_start = 0;
  std::size_t most_descriptors = 0;

  double cpu_percent(std::chrono::nanoseconds others) const {
    const auto process = cpu_clock(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const auto phone = cpu_clock(CLOCK_THREAD_CPUTIME_ID) - phone_start;
    const double wall = seconds_of(Clock::now() - wall_start);
    return 100.0 * std::max(0.0, seconds_of(process - phone - others)) / std::max(wall, 1e-9);
  }
};

struct Figures {
  int tries = 0, ok = 0;
  std::vector<double> ms;
  double cpu_percent = 0;
  std::size_t descriptors = 0;  // the desktop's most, during the flood
  double resident_mib = 0;
  double log_bytes_per_minute = 0;
};

void reconnects(testing::BridgeHarness& h, const testing::TestPhone& paired, int tries, Figures& out,
                const std::function<void()>& between = {}) {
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
    if (between) between();
  }
}

void print(const char* name, const char* id, Figures& f, std::uint64_t flood_opened, std::uint64_t flood_closed,
           bool flooded) {
  std::sort(f.ms.begin(), f.ms.end());
  auto at = [&](double q) {
    return f.ms.empty() ? 0.0 : f.ms[std::min(f.ms.size() - 1, static_cast<std::size_t>(q * f.ms.size()))];
  };
  std::printf("%-34s reconnects %d/%d ok (%.1f%%); p50 %.1f ms, p99 %.1f ms, max %.1f ms; desktop: %zu "
              "descriptors, %.1f MiB resident, %.0f%% of a core; log %.0f bytes/min",
              name, f.ok, f.tries, 100.0 * f.ok / std::max(1, f.tries), at(0.5), at(0.99),
              f.ms.empty() ? 0.0 : f.ms.back(), f.descriptors, f.resident_mib, f.cpu_percent,
              f.log_bytes_per_minute);
  if (flooded)
    std::printf("; flood opened %llu connections, %llu closed by the desktop",
                static_cast<unsigned long long>(flood_opened), static_cast<unsigned long long>(flood_closed));
  std::printf("\n");
  const std::string figure = std::string("pending_flood.") + id;
  bench::figure(figure + ".reconnects_ok", 100.0 * f.ok / std::max(1, f.tries), "%", {}, flooded ? ">=99" : "-");
  bench::figure(figure + ".reconnect_p99", at(0.99), "ms", {}, flooded ? "<=1000" : "-");
  bench::figure(figure + ".descriptors", static_cast<double>(f.descriptors), "-", {}, "-");
  bench::figure(figure + ".resident", f.resident_mib, "MiB", {}, "-");
  bench::figure(figure + ".cpu", f.cpu_percent, "%", {}, "-");
  bench::figure(figure + ".log_bytes_per_minute", f.log_bytes_per_minute, "B", {}, "-");
}

void BM_PhoneReconnectsThroughPendingFloods(benchmark::State& bench) {
  // The production level, counted rather than written.
  log::set_filter("info");
  auto counted = std::make_shared<CountingSink>();
  log::set_sink(counted);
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
  // The desktop's descriptors at rest (the phone paired and gone).
  testing::eventually([&] { return h.bridge->live_connections() == 0; }, 10s);
  const std::size_t at_rest = testing::open_descriptors();
  auto finish = [&](Figures& f, const Usage& usage, std::chrono::nanoseconds flood_cpu, std::size_t flood_open) {
    f.cpu_percent = usage.cpu_percent(flood_cpu);
    f.descriptors = usage.most_descriptors;
    f.resident_mib = static_cast<double>(testing::resident_bytes()) / (1 << 20);
    const double minutes = seconds_of(Clock::now() - usage.wall_start) / 60;
    f.log_bytes_per_minute = static_cast<double>(counted->bytes() - usage.log_start) / std::max(minutes, 1e-9);
    (void)flood_open;
  };
  // The log bytes the flood alone causes: a window with the flood on and the phone away (its own sessions'
  // lines are not the flood's).
  const auto log_window = bench::pick<std::chrono::milliseconds>(10s, 500ms);
  auto flood_log_rate = [&] {
    const auto start = counted->bytes();
    const auto from = Clock::now();
    std::this_thread::sleep_for(log_window);
    return static_cast<double>(counted->bytes() - start) / (seconds_of(Clock::now() - from) / 60);
  };
  for (auto _ : bench) {
    {
      Figures quiet;
      Usage usage;
      usage.log_start = counted->bytes();
      reconnects(h, paired, bench::pick(50, 5), quiet,
                 [&] { usage.most_descriptors = std::max(usage.most_descriptors, testing::open_descriptors()); });
      finish(quiet, usage, {}, 0);
      print("quiet", "quiet", quiet, 0, 0, false);
    }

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
        {"idle, one address (127.0.0.2)", "one_address", {"127.0.0.2"}, bench::pick<std::size_t>(256, 32)},
        {"idle, 1,000 addresses of 127/8", "thousand_addresses", thousand, thousand.size()},
    };
    for (const auto& s : setups) {
      Flood flood;
      flood.sources = s.sources;
      flood.port = h.port;
      flood.hold = s.hold;
      std::atomic<std::int64_t> flood_cpu_ns{0};
      std::thread t([&] {
        flood.run();
        flood_cpu_ns = cpu_clock(CLOCK_THREAD_CPUTIME_ID).count();
      });
      // Let the flood take the table before the phone tries.
      while (flood.opened.load() < s.hold) std::this_thread::yield();
      Figures f;
      Usage usage;
      usage.log_start = counted->bytes();
      reconnects(h, paired, kTries, f, [&] {
        usage.most_descriptors = std::max(usage.most_descriptors, at_rest + h.bridge->live_connections());
      });
      const double log_rate = flood_log_rate();
      flood.stop = true;
      t.join();
      finish(f, usage, std::chrono::nanoseconds(flood_cpu_ns.load()), 0);
      f.log_bytes_per_minute = log_rate;
      print(s.name, s.id, f, flood.opened.load(), flood.closed.load(), true);
      testing::BridgeHarness::clear_rate_limits();
    }

    struct Crowd {
      const char* name;
      const char* id;
      std::size_t addresses;
      std::size_t per_source;
      bool churn;
    };
    const std::vector<Crowd> crowds = {
        {"half handshakes held, 200 addr.", "held_200", bench::pick<std::size_t>(200, 20), 3, false},
        {"half handshakes held, 1,000 addr.", "held_1000", bench::pick<std::size_t>(1000, 50), 1, false},
        {"half handshakes churned, 200 addr.", "churn_200", bench::pick<std::size_t>(200, 20), 6, true},
        {"half handshakes churned, 1,000 addr.", "churn_1000", bench::pick<std::size_t>(1000, 50), 6, true},
    };
    for (const auto& c : crowds) {
      testing::CrowdOptions options;
      options.port = h.port;
      options.sources = testing::crowd_sources(c.addresses, 20 + static_cast<int>(&c - crowds.data()));
      options.per_source = c.per_source;
      options.churn = c.churn;
      options.limit = 600s;
      const std::size_t want = c.addresses * c.per_source;
      testing::CrowdFlood crowd(options);
      // The crowd has arrived: every connection opened once.
      while (crowd.opened() < want && crowd.running()) std::this_thread::yield();
      Figures f;
      Usage usage;
      usage.log_start = counted->bytes();
      const auto crowd_cpu_start = crowd.cpu_time();
      // The desktop's descriptors: its own at rest and one per connection task (the crowd's ends of the
      // sockets are in this process too, so the process's count says nothing).
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          usage.most_descriptors = std::max(usage.most_descriptors, at_rest + h.bridge->live_connections());
          std::this_thread::sleep_for(1ms);
        }
      });
      reconnects(h, paired, kTries, f);
      sampling = false;
      sampler.join();
      finish(f, usage, crowd.cpu_time() - crowd_cpu_start, 0);
      f.log_bytes_per_minute = flood_log_rate();
      crowd.stop();
      print(c.name, c.id, f, crowd.opened(), crowd.closed_by_desktop(), true);
      // What the crowd left behind goes before the next case: its sockets close, its addresses' cooldowns
      // are theirs alone.
      testing::eventually([&] { return h.bridge->live_connections() == 0; }, 60s);
    }
    Figures after;
    Usage usage;
    usage.log_start = counted->bytes();
    reconnects(h, paired, bench::pick(20, 3), after,
               [&] { usage.most_descriptors = std::max(usage.most_descriptors, testing::open_descriptors()); });
    finish(after, usage, {}, 0);
    print("quiet again, after the floods", "after", after, 0, 0, false);
  }
  log::set_sink(nullptr);
}
BENCHMARK(BM_PhoneReconnectsThroughPendingFloods)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
