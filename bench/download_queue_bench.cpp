// While a loopback download runs at full speed through the queue: the latency of `snapshot` and of
// `pause_running` (target: p99 under 1 ms, since the lock only guards memory), and the time from a pause until
// the stopped run's synced count is recorded in the slot (reported).
//
//   bench_download_queue [rounds, default 5]
// area: downloads

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/release_host.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  quorva::bench::short_arguments(argc, argv, {"1"});
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 0;
  const fs::path dir = tmpl;

  quorva::testing::FakeReleaseHost host;
  host.add_asset("/m.gguf", {std::string(512u << 20, 'm')});
  quorva::runtime::IoRuntime rt(2);
  auto on_rt = [&](auto task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  };

  std::vector<double> snapshot_ms, pause_ms, settle_ms;
  for (int round = 0; round < rounds; ++round) {
    auto queue = std::make_shared<quorva::runtime::AsyncMutex<dl::queue::GlobalDownloadQueue>>();
    queue->lock_blocking()->state_file = [] { return std::optional<fs::path>(); };
    auto job = std::make_shared<BenchJob>();
    job->source = host.base_url() + "/m.gguf";
    job->target = dir / ("m" + std::to_string(round) + ".gguf");
    on_rt(dl::queue::enqueue(queue, "m", job, {}));
    const fs::path part = dir / ("m" + std::to_string(round) + ".gguf.part");
    while (!fs::exists(part)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    for (int i = 0; i < 50; ++i) {
      const auto t = Clock::now();
      on_rt(dl::queue::snapshot(queue));
      snapshot_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    auto t = Clock::now();
    on_rt(dl::queue::pause_running(queue));
    pause_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    // Settled once the run has ended and the slot holds the synced count.
    for (;;) {
      const bool running = on_rt([](dl::queue::QueueHandle h) -> boost::asio::awaitable<bool> {
        co_return (co_await h->lock())->running;
      }(queue));
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    settle_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    on_rt(dl::queue::cancel(queue, "m"));
  }
  std::printf("%d rounds, each pausing a 512 MiB loopback download in full flight\n", rounds);
  std::printf("  snapshot        p50 %.3f ms  p99 %.3f ms  [target p99 < 1 ms]\n", percentile(snapshot_ms, 0.5),
              percentile(snapshot_ms, 0.99));
  std::printf("  pause_running   p50 %.3f ms  p99 %.3f ms  [target p99 < 1 ms]\n", percentile(pause_ms, 0.5),
              percentile(pause_ms, 0.99));
  std::printf("  pause to synced count recorded  p50 %.1f ms  max %.1f ms\n", percentile(settle_ms, 0.5),
              percentile(settle_ms, 1.0));
  quorva::bench::figure("download_queue.snapshot_p99", percentile(snapshot_ms, 0.99), "ms", {}, "<1");
  quorva::bench::figure("download_queue.pause_running_p99", percentile(pause_ms, 0.99), "ms", {}, "<1");
  quorva::bench::figure("download_queue.pause_to_synced_p50", percentile(settle_ms, 0.5), "ms");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
