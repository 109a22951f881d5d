// One large file from the loopback download host into a temp folder through the job runner, with SHA-256
// off and on, against `curl -o` on the same server in the same run (target: at least 90% of curl's speed with
// SHA-256 on), with the process's RSS growth during the run (target: under 8 MiB) and the progress events per
// second (target: at most 5 plus the last).
//
//   bench_download [size in MiB, default 1024] [rounds, default 2]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/release_host.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/orchestrator.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dl = quorva::downloads;
using Clock = std::chrono::steady_clock;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct BenchJob : dl::job::DownloadJob {
  std::string source;
  fs::path target;
  std::optional<std::string> digest;
  bool hash = false;
  std::string_view id() const override { return "bench"; }
  std::string_view url() const override { return source; }
  const fs::path& target_path() const override { return target; }
  std::string_view part_extension() const override { return "download"; }
  std::expected<dl::helpers::DownloadClient, dl::types::DownloadError> build_client() const override {
    dl::Endpoints e;
    e.allow_loopback_http = true;
    return dl::helpers::shared_download_client(e);
  }
  std::optional<std::string> expected_sha256() const override { return digest; }
  dl::job::JobConfig config() const override {
    dl::job::JobConfig c;
    c.hash_while_streaming = hash;
    return c;
  }
};

std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Writes `mib` MiB of incompressible bytes and returns their SHA-256.
std::string make_source(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  quorva::crypto::Sha256 sha;
  for (std::size_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(std::string_view(block.data(), block.size()));
  }
  return quorva::crypto::hex::encode(*sha.finish());
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

// Seconds for `curl -s -L -o <out> <url>`, and with the output synced afterwards as the runner does.
std::pair<double, double> time_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-L", "-o", out.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {-1, -1};
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double plain = std::chrono::duration<double>(Clock::now() - start).count();
  sync_file(out);
  const double synced = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  return {plain, synced};
}

struct RunFigures {
  double seconds = 0;
  std::uint64_t rss_growth = 0;
  std::size_t progress_events = 0;
  bool ok = false;
};

RunFigures time_runner(BenchJob& job) {
  RunFigures f;
  const std::uint64_t rss_before = rss_bytes();
  std::atomic<std::uint64_t> rss_peak{rss_before};
  std::size_t events = 0;
  dl::types::JobEventCallback on_event = [&](dl::types::JobEvent e) {
    // The downloading stage's events; the one that reaches the total is the "last" and not counted.
    if (auto* p = std::get_if<dl::types::event::Progress>(&e); p && p->stage == "downloading") {
      if (p->total == 0 || p->downloaded < p->total) ++events;
      const auto now = rss_bytes();
      if (now > rss_peak) rss_peak = now;
    }
  };
  boost::asio::io_context ctx;
  const auto start = Clock::now();
  auto done = boost::asio::co_spawn(ctx, dl::orchestrator::run_job_with_context(job, 0, nullptr, on_event),
                                    boost::asio::use_future);
  ctx.run();
  auto result = done.get();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = rss_bytes();
  if (after > rss_peak) rss_peak = after;
  f.rss_growth = rss_peak - rss_before;
  f.progress_events = events;
  f.ok = result.has_value() && result->completed();
  if (!result) std::printf("  run failed: %s\n", result.error().display().c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  ScratchDir dir;
  const fs::path source = dir.path() / "source.bin";
  std::printf("writing a %zu MiB source file...\n", mib);
  std::fflush(stdout);
  const std::string digest = make_source(source, mib);
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;

  quorva::testing::FakeReleaseHost host;
  quorva::testing::FakeReleaseHost::Asset asset;
  asset.file = source;
  host.add_asset("/model.gguf", asset);
  const std::string url = host.base_url() + "/model.gguf";

  // A first fetch warms the page cache of the source, so every timed run reads it from memory.
  time_curl(url, dir.path() / "warm.bin");
  fs::remove(dir.path() / "warm.bin");

  double best_curl = 1e9, best_curl_synced = 1e9, best_plain = 1e9, best_hash = 1e9;
  std::uint64_t worst_rss = 0;
  double worst_event_rate = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto [plain_curl, synced_curl] = time_curl(url, dir.path() / "curl.bin");
    fs::remove(dir.path() / "curl.bin");
    if (plain_curl < 0) {
      std::printf("curl failed or is not installed\n");
      return 0;
    }
    best_curl = std::min(best_curl, plain_curl);
    best_curl_synced = std::min(best_curl_synced, synced_curl);

    for (bool hash : {false, true}) {
      BenchJob job;
      job.source = url;
      job.target = dir.path() / (hash ? "hashed.gguf" : "plain.gguf");
      job.hash = hash;
      job.digest = digest;
      const auto f = time_runner(job);
      fs::remove(job.target);
      if (!f.ok) return 0;
      (hash ? best_hash : best_plain) = std::min(hash ? best_hash : best_plain, f.seconds);
      worst_rss = std::max(worst_rss, f.rss_growth);
      worst_event_rate = std::max(worst_event_rate, static_cast<double>(f.progress_events) / f.seconds);
      std::printf("round %d, SHA-256 %-3s: %.2f s, %.0f MB/s, %zu progress events, RSS growth %.2f MiB\n", round + 1,
                  hash ? "on" : "off", f.seconds, mb / f.seconds, f.progress_events,
                  static_cast<double>(f.rss_growth) / 1048576.0);
    }
    std::printf("round %d, curl -o: %.2f s (%.0f MB/s); with its file synced: %.2f s\n", round + 1, plain_curl,
                mb / plain_curl, synced_curl);
    std::fflush(stdout);
  }
  std::printf("\nbest of %d, %zu MiB:\n", rounds, mib);
  std::printf("  curl -o                %.0f MB/s (synced afterwards: %.0f MB/s)\n", mb / best_curl,
              mb / best_curl_synced);
  std::printf("  runner, SHA-256 off    %.0f MB/s = %.0f%% of curl (%.0f%% of curl synced)\n", mb / best_plain,
              100.0 * best_curl / best_plain, 100.0 * best_curl_synced / best_plain);
  std::printf("  runner, SHA-256 on     %.0f MB/s = %.0f%% of curl (%.0f%% of curl synced)  [target >= 90%%]\n",
              mb / best_hash, 100.0 * best_curl / best_hash, 100.0 * best_curl_synced / best_hash);
  std::printf("  RSS growth, worst run  %.2f MiB  [target < 8 MiB]\n", static_cast<double>(worst_rss) / 1048576.0);
  std::printf("  progress events/s      %.1f, besides the last  [target <= 5 plus the last]\n", worst_event_rate);
  return 0;
}
