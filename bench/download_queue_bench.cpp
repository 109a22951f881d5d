// While a loopback download runs at full speed through the queue: the latency of `snapshot` and of
// `pause_running` (target: p99 under 1 ms, since the lock only guards memory), and the time from a pause until
// the stopped run's synced count is recorded in the slot (reported).
//
// Each call is timed twice: from the caller's thread and back (what the window sees, which on a loaded
// machine includes waiting for a worker thread to be scheduled), and inside the run time from the call's
// first step to its answer (the lock's wait and the work under it: what the target is about). Beside them, the
// round trip of an empty task on the same run time at the same moments: the hop to a worker thread and back
// that every call pays, whatever it does (the anchor of the caller's figures).
//
// Two kinds of run: a plain one, and one the state file holds with a checkpoint every 8 MiB, so the part file's
// fdatasync and the state file's writes happen all through the sampling (they must never hold the lock).
//
//   bench_download_queue [rounds, default 5] [--short]
//   --short: one round of each kind and a few samples, no verdict (the CTest run).
// area: downloads

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/release_host.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "runtime/io_runtime.hpp"
#include "figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = quorva::downloads;
using Clock = std::chrono::steady_clock;

struct BenchJob : dl::job::DownloadJob {
  std::string source;
  fs::path target;
  std::string_view id() const override { return "bench"; }
  std::string_view url() const override { return source; }
  const fs::path& target_path() const override { return target; }
  std::string_view part_extension() const override { return "gguf.part"; }
  std::expected<dl::helpers::DownloadClient, dl::types::DownloadError> build_client() const override {
    dl::Endpoints e;
    e.allow_loopback_http = true;
    return dl::helpers::shared_download_client(e);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Runs `call` on the run time and answers how long it took there.
template <class Call>
boost::asio::awaitable<double> timed_inside(Call call) {
  const auto t = Clock::now();
  co_await call();
  co_return ms_since(t);
}

boost::asio::awaitable<void> take_snapshot(dl::queue::QueueHandle queue) { (void)co_await dl::queue::snapshot(queue); }
boost::asio::awaitable<void> pause(dl::queue::QueueHandle queue) { (void)co_await dl::queue::pause_running(queue); }

struct Figures {
  std::vector<double> snapshot_ms, pause_ms, settle_ms;
  std::vector<double> snapshot_inside_ms, pause_inside_ms;
  std::vector<double> empty_ms;  // an empty task's round trip
  std::size_t state_writes = 0;  // state-file versions seen while sampling
};

// A file of `size` bytes without writing them: the host serves it from disk instead of a copy in memory.
bool make_sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

void print_latency(const char* name, const std::vector<double>& v, const char* target) {
  std::printf("  %-32s p50 %.3f ms  p99 %.3f ms  max %.3f ms%s\n", name, percentile(v, 0.5), percentile(v, 0.99),
              percentile(v, 1.0), target);
}

void print(const char* kind, const Figures& f, bool verdict) {
  const char* target = verdict ? "  [target p99 < 1 ms]" : "";
  std::printf("%s\n", kind);
  print_latency("snapshot, caller's round trip", f.snapshot_ms, target);
  print_latency("snapshot, inside the run time", f.snapshot_inside_ms, target);
  print_latency("pause_running, round trip", f.pause_ms, target);
  print_latency("pause_running, inside", f.pause_inside_ms, target);
  print_latency("empty task, round trip", f.empty_ms, "");
  std::printf("  pause to synced count recorded  p50 %.1f ms  max %.1f ms\n", percentile(f.settle_ms, 0.5),
              percentile(f.settle_ms, 1.0));
  if (f.state_writes > 0) std::printf("  state file rewritten while sampling: %zu times\n", f.state_writes);
}

}  // namespace

int main(int argc, char** argv) {
  bool short_mode = false;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) short_mode = true;
    else rounds = std::max(1, std::atoi(argv[i]));
  }
  if (short_mode) rounds = 1;
  const int samples = short_mode ? 10 : 50;

  std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 0;
  const fs::path dir = tmpl;
  const fs::path source = dir / "source.gguf";
  if (!make_sparse_file(source, std::uint64_t{512} << 20)) return 0;

  quorva::testing::FakeReleaseHost host;
  quorva::testing::FakeReleaseHost::Asset asset;
  asset.file = source;
  host.add_asset("/m.gguf", std::move(asset));
  quorva::runtime::IoRuntime rt(2);
  auto on_rt = [&](auto task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  };
  // The hop alone: an empty task's round trip from this thread to a worker and back.
  auto empty_round_trip_ms = [&] {
    const auto e = Clock::now();
    on_rt([]() -> boost::asio::awaitable<void> { co_return; }());
    return ms_since(e);
  };

  // The same hop with no download running: what the machine's scheduler alone costs.
  std::vector<double> idle_empty_ms;
  for (int i = 0; i < 5 * samples; ++i) {
    idle_empty_ms.push_back(empty_round_trip_ms());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  Figures plain, persisted;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool persist = round % 2 == 1;
    Figures& f = persist ? persisted : plain;
    auto queue = std::make_shared<quorva::runtime::AsyncMutex<dl::queue::GlobalDownloadQueue>>();
    const fs::path state_file = dir / dl::persistence::kFileName;
    {
      auto q = queue->lock_blocking();
      if (persist) {
        q->state_file = [state_file] { return std::optional<fs::path>(state_file); };
        q->checkpoints.every_bytes = std::uint64_t{8} << 20;
        q->checkpoints.every = std::chrono::milliseconds(0);
      } else {
        q->state_file = [] { return std::optional<fs::path>(); };
      }
    }
    std::string stem = "m";
    stem += std::to_string(round);
    auto job = std::make_shared<BenchJob>();
    job->source = host.base_url() + "/m.gguf";
    job->target = dir / (stem + ".gguf");
    if (persist)
      on_rt(dl::queue::enqueue_with_persist(queue, "m", job, {}, "bench/bench:m.gguf", "gguf"));
    else
      on_rt(dl::queue::enqueue(queue, "m", job, {}));
    const fs::path part = dir / (stem + ".gguf.part");
    while (!fs::exists(part)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::error_code ec;
    auto last_write = fs::last_write_time(state_file, ec);
    for (int i = 0; i < samples; ++i) {
      const auto t = Clock::now();
      f.snapshot_inside_ms.push_back(on_rt(timed_inside([queue] { return take_snapshot(queue); })));
      f.snapshot_ms.push_back(ms_since(t));
      f.empty_ms.push_back(empty_round_trip_ms());
      // Spread over the run, so samples meet checkpoints.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (persist) {
        const auto now = fs::last_write_time(state_file, ec);
        if (!ec && now != last_write) ++f.state_writes;
        last_write = now;
      }
    }
    auto t = Clock::now();
    f.pause_inside_ms.push_back(on_rt(timed_inside([queue] { return pause(queue); })));
    f.pause_ms.push_back(ms_since(t));
    // Settled once the run has ended and the slot holds the synced count.
    for (;;) {
      const bool running = on_rt([](dl::queue::QueueHandle h) -> boost::asio::awaitable<bool> {
        co_return (co_await h->lock())->running;
      }(queue));
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    f.settle_ms.push_back(ms_since(t));
    on_rt(dl::queue::cancel(queue, "m"));
  }
  std::printf("%d rounds of each kind, each pausing a 512 MiB loopback download in full flight\n", rounds);
  print("plain:", plain, !short_mode);
  print("in the state file, a checkpoint every 8 MiB:", persisted, !short_mode);
  print_latency("no download running: empty task, round trip", idle_empty_ms, "");
  // Judged as the window sees them: the caller's round trip; the time inside the run time beside it.
  const double empty_p99 = percentile(persisted.empty_ms, 0.99);
  quorva::bench::figure("download_queue.empty_round_trip_p99", empty_p99, "ms");
  quorva::bench::figure("download_queue.empty_round_trip_idle_p99", percentile(idle_empty_ms, 0.99), "ms");
  quorva::bench::figure("download_queue.snapshot_p99", percentile(persisted.snapshot_ms, 0.99), "ms", empty_p99,
                        "<1");
  quorva::bench::figure("download_queue.pause_running_p99", percentile(persisted.pause_ms, 0.99), "ms", {}, "<1");
  quorva::bench::figure("download_queue.snapshot_inside_p99", percentile(persisted.snapshot_inside_ms, 0.99), "ms");
  quorva::bench::figure("download_queue.pause_running_inside_p99", percentile(persisted.pause_inside_ms, 0.99), "ms");
  quorva::bench::figure("download_queue.pause_to_synced_p50", percentile(persisted.settle_ms, 0.5), "ms");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
