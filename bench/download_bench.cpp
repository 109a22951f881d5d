// One large file from a loopback server, through the program's download path (the job runner with the
// digest computed beside the write, checkpoints every 256 MiB / 30 s as the queue asks for them, the events
// turned into the window's "model_install:progress" by the install callback), against the `curl` binary
// writing the same file into the same folder, and against `curl | sha256sum` (the file fetched and hashed by the
// two tools), in the same run. Targets: rate at least 90% of curl's, CPU at most 1.3 times curl's and 1.3
// times that of `curl | sha256sum`, RSS growth under 8 MiB, the window's main thread busy under 5% of the
// download's time, at most 5 progress events a second plus the last. The same again for a download resumed at half
// the file, against `curl -C`: the program hashes the half already on disk before it fetches the rest, so the
// file is checked as a whole.
//
// The server runs in a child process forked before any thread exists, so the CPU figures are the download
// path's alone. The source is a sparse file: no disk is spent on it, and both clients read it from memory.
// The window's main thread is a stand-in doing what the shell's does per event (check the JSON, post it to
// the main loop, build the page call); its CPU time is read from the thread's own clock.
//
//   bench_download [size in MiB, default 1024] [rounds, default 2] [checkpoint MiB, default 256; 0: none]
//   bench_download --short    (anywhere: 16 MiB, one round, figures without the targets)
// area: downloads

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/crc32.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/orchestrator.hpp"
#include "ipc/commands/models/install.hpp"
#include "runtime/app_handle.hpp"
#include "support/release_host.hpp"
#include "figures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dl = quorva::downloads;
using Clock = std::chrono::steady_clock;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_of(const rusage& r) { return seconds_of(r.ru_utime) + seconds_of(r.ru_stime); }
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

// Resets the peak RSS, so VmHWM afterwards is the peak of the run alone.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct BenchJob : dl::job::DownloadJob {
  std::string source;
  fs::path target;
  std::string digest;
  // Without a digest: the CRC-32 a catalog publishes in its place, checked as a catalog file is.
  std::optional<std::string> crc32;
  std::string_view id() const override { return "bench"; }
  std::string_view url() const override { return source; }
  const fs::path& target_path() const override { return target; }
  std::string_view part_extension() const override { return "download"; }
  std::expected<dl::helpers::DownloadClient, dl::types::DownloadError> build_client() const override {
    dl::Endpoints e;
    e.allow_loopback_http = true;
    return dl::helpers::shared_download_client(e);
  }
  std::optional<std::string> expected_sha256() const override {
    return digest.empty() ? std::nullopt : std::optional(digest);
  }
  std::optional<std::string> expected_crc32() const override { return crc32; }
  // As a hub file is checked: its digest known, the hub's linked facts taken when it gives none. A catalog
  // file takes no linked facts.
  dl::job::JobConfig config() const override {
    dl::job::JobConfig c;
    c.check_when_known = true;
    c.linked_facts = !crc32;
    return c;
  }
};

// The shell's handle, up to the web view: emit checks the JSON and posts to the main loop; the main loop
// builds the page call. The main thread's CPU is counted on its own clock.
class WindowStandIn : public quorva::runtime::AppHandle {
 public:
  WindowStandIn() : main_([this] { loop(); }) {}
  ~WindowStandIn() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    main_.join();
  }
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON");
    // The coalesced byte counts; a stage change ("verifying") is told once, beside them.
    const bool counted =
        event == "model_install:progress" && payload_json.find("\"verifying\"") == std::string::npos;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back({std::string(event), std::move(payload_json)});
      if (counted) ++progress_;
    }
    changed_.notify_all();
    return {};
  }
  void show_main_window() override {}
  void hide_main_window() override {}

  // Waits until every posted event was handled; the main thread's CPU seconds and the progress events.
  std::pair<double, std::size_t> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return posted_.empty() && !busy_; });
    const auto out = std::make_pair(main_cpu_, progress_);
    main_cpu_ = 0;
    progress_ = 0;
    return out;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !posted_.empty(); });
      if (posted_.empty()) return;
      auto [event, payload] = std::move(posted_.front());
      posted_.pop_front();
      busy_ = true;
      lock.unlock();
      const double before = thread_cpu();
      const std::string call = "window.__quorva_event(" + nlohmann::json(event).dump() + "," + payload + ")";
      sink_ += call.size();
      const double spent = thread_cpu() - before;
      lock.lock();
      main_cpu_ += spent;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> posted_;
  bool busy_ = false;
  bool closing_ = false;
  double main_cpu_ = 0;
  std::size_t progress_ = 0;
  std::size_t sink_ = 0;
  std::thread main_;
};

// The server's base URL, from a child process serving `source` until `stop_fd` reaches its end.
std::string serve_in_child(const fs::path& source, int& stop_fd, pid_t& child) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
  child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    {
      quorva::testing::FakeReleaseHost host;
      quorva::testing::FakeReleaseHost::Asset asset;
      asset.file = source;
      host.add_asset("/model.gguf", asset);
      const std::string url = host.base_url() + "/model.gguf\n";
      if (::write(up[1], url.data(), url.size()) < 0) std::_Exit(1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  stop_fd = down[1];
  std::string url;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  ::close(up[0]);
  return url;
}

struct Figures {
  double seconds = 0;
  double synced_seconds = 0;  // curl: with its file synced afterwards, as the runner syncs its own
  double cpu = 0;
  double main_cpu = 0;
  std::size_t progress_events = 0;
  double rss_growth_mib = 0;
  bool ok = false;
};

// `resume_from` > 0: `out` holds that many bytes and curl continues it ("-C").
Figures time_curl(const std::string& url, const fs::path& out, std::uint64_t resume_from = 0) {
  Figures f;
  std::vector<std::string> args = {"curl", "-s", "-f", "-L", "-o", out.string(), url};
  if (resume_from > 0) args.insert(args.begin() + 1, {"-C", std::to_string(resume_from)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return f;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
  f.synced_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = cpu_of(usage);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// `curl | sha256sum`: the file fetched and hashed by the two tools, written nowhere. CPU of the shell and both
// tools (wait4 reports a child with the children it reaped).
Figures time_curl_sha256sum(const std::string& url) {
  Figures f;
  const std::string line = "curl -s -f -L '" + url + "' | sha256sum > /dev/null";
  std::vector<std::string> args = {"sh", "-c", line};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return f;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.synced_seconds = f.seconds;
  f.cpu = cpu_of(usage);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// Bytes of the file as an earlier run left them: `bytes` zeros, written and synced before any timing.
bool leave_part(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string zeros(1 << 20, '\0');
  bool ok = true;
  for (std::uint64_t left = bytes; ok && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    ok = ::write(fd, zeros.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  ok = ok && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

Figures time_program(BenchJob& job, const std::shared_ptr<WindowStandIn>& window,
                     std::uint64_t checkpoint_mib, std::uint64_t resume_from = 0) {
  Figures f;
  namespace install = quorva::ipc::commands::models::install;
  install::CallbackContext context;
  context.app = window;
  context.id = "bench";
  context.model_ref = "bench/bench:model.gguf";
  context.target = job.target;
  context.finish = [](std::string, std::string, fs::path, bool) {};
  const auto on_event = install::make_event_callback(std::move(context));
  dl::job::SyncPolicy sync;
  sync.checkpoint_bytes = checkpoint_mib << 20;
  if (checkpoint_mib > 0) sync.checkpoint_interval = std::chrono::seconds(30);

  const std::uint64_t rss_before = status_kib("VmRSS");
  reset_peak_rss();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  boost::asio::io_context ctx;
  const auto start = Clock::now();
  auto done = boost::asio::co_spawn(
      ctx,
      dl::orchestrator::run_job_with_context(job, resume_from, nullptr, on_event, {}, {}, std::move(sync)),
      boost::asio::use_future);
  ctx.run();
  auto result = done.get();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [main_cpu, events] = window->take();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  f.cpu = cpu_of(after) - cpu_of(before);
  f.main_cpu = main_cpu;
  f.progress_events = events;
  const std::uint64_t peak = status_kib("VmHWM");
  f.rss_growth_mib = peak > rss_before ? static_cast<double>(peak - rss_before) / 1024.0 : 0.0;
  f.ok = result.has_value() && result->completed();
  if (!result) std::printf("  run failed: %s\n", result.error().display().c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = quorva::bench::short_mode();
  quorva::bench::short_arguments(argc, argv, {"16", "1"});
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::uint64_t checkpoint_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  // A short run proves the path works; its figures are too small to judge.
  const auto target = [short_run](const char* text) { return short_run ? "" : text; };
  std::string folder = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const fs::path dir = folder;
  const fs::path source = dir / "source.bin";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) return 1;
    ::close(fd);
  }
  // Before any thread of this process exists.
  int stop_fd = -1;
  pid_t server = 0;
  const std::string url = serve_in_child(source, stop_fd, server);
  if (url.empty()) return 1;

  quorva::crypto::Sha256 sha;
  const std::string zeros(1 << 20, '\0');
  for (std::size_t m = 0; m < mib; ++m) sha.update(zeros);
  const std::string digest = quorva::crypto::hex::encode(*sha.finish());
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  auto window = std::make_shared<WindowStandIn>();

  // A first fetch warms the server and the page cache.
  if (!time_curl(url, dir / "warm.bin").ok) {
    std::printf("curl failed or is not installed\n");
    return 0;
  }
  fs::remove(dir / "warm.bin");

  Figures best_curl, best_program, best_piped;
  best_curl.seconds = best_program.seconds = best_piped.seconds = 1e9;
  double worst_rss = 0, worst_main_share = 0, worst_event_rate = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each goes first in every other round: the page cache's fresh pages cost the first writer more.
    BenchJob job;
    job.source = url;
    job.target = dir / "program.gguf";
    job.digest = digest;
    Figures c, p;
    if (round % 2 == 0) {
      c = time_curl(url, dir / "curl.bin");
      p = time_program(job, window, checkpoint_mib);
    } else {
      p = time_program(job, window, checkpoint_mib);
      c = time_curl(url, dir / "curl.bin");
    }
    fs::remove(dir / "curl.bin");
    fs::remove(job.target);
    const Figures piped = time_curl_sha256sum(url);
    if (!c.ok || !p.ok || !piped.ok) return 1;
    if (piped.seconds < best_piped.seconds) best_piped = piped;
    if (c.seconds < best_curl.seconds) best_curl = c;
    if (p.seconds < best_program.seconds) best_program = p;
    worst_rss = std::max(worst_rss, p.rss_growth_mib);
    worst_main_share = std::max(worst_main_share, p.main_cpu / p.seconds);
    // The last event reaches the total and is not counted against the rate.
    const double events = p.progress_events > 0 ? static_cast<double>(p.progress_events - 1) : 0.0;
    worst_event_rate = std::max(worst_event_rate, events / p.seconds);
    std::printf("round %d: curl %.2f s (%.0f MB/s, synced %.2f s), CPU %.2f s | program %.2f s (%.0f MB/s), CPU "
                "%.2f s, main thread %.3f s, %zu progress events, RSS growth %.2f MiB\n",
                round + 1, c.seconds, mb / c.seconds, c.synced_seconds, c.cpu, p.seconds, mb / p.seconds, p.cpu,
                p.main_cpu, p.progress_events, p.rss_growth_mib);
    std::fflush(stdout);
  }
  // A catalog file that publishes only its CRC-32: the same path with that check in place of the SHA-256.
  Figures best_crc;
  best_crc.seconds = 1e9;
  {
    quorva::crypto::Crc32 crc;
    for (std::size_t m = 0; m < mib; ++m) crc.update(zeros);
    for (int round = 0; round < rounds; ++round) {
      BenchJob job;
      job.source = url;
      job.target = dir / "program.safetensors";
      job.crc32 = crc.hex();
      const Figures p = time_program(job, window, checkpoint_mib);
      fs::remove(job.target);
      if (!p.ok) return 1;
      if (p.seconds < best_crc.seconds) best_crc = p;
    }
  }
  // Resumed at half the file: the program hashes the half on disk, then fetches and hashes the rest.
  const std::uint64_t half = (static_cast<std::uint64_t>(mib) << 20) / 2;
  Figures resumed_curl, resumed_program;
  resumed_curl.seconds = resumed_program.seconds = 1e9;
  for (int round = 0; round < rounds; ++round) {
    BenchJob job;
    job.source = url;
    job.target = dir / "program.gguf";
    job.digest = digest;
    if (!leave_part(dir / "curl.bin", half) || !leave_part(dir / "program.download", half)) return 1;
    Figures c, p;
    if (round % 2 == 0) {
      c = time_curl(url, dir / "curl.bin", half);
      p = time_program(job, window, checkpoint_mib, half);
    } else {
      p = time_program(job, window, checkpoint_mib, half);
      c = time_curl(url, dir / "curl.bin", half);
    }
    const bool whole = fs::file_size(dir / "curl.bin") == static_cast<std::uint64_t>(mib) << 20;
    fs::remove(dir / "curl.bin");
    fs::remove(job.target);
    if (!c.ok || !p.ok || !whole) return 1;
    if (c.seconds < resumed_curl.seconds) resumed_curl = c;
    if (p.seconds < resumed_program.seconds) resumed_program = p;
    std::printf("resumed round %d: curl -C %.2f s, CPU %.2f s | program %.2f s, CPU %.2f s\n", round + 1,
                c.seconds, c.cpu, p.seconds, p.cpu);
    std::fflush(stdout);
  }

  std::printf("\nbest of %d, %zu MiB:\n", rounds, mib);
  std::printf("  curl -o              %.0f MB/s (%.0f MB/s with its file synced), CPU %.2f s\n",
              mb / best_curl.seconds, mb / best_curl.synced_seconds, best_curl.cpu);
  std::printf("  curl | sha256sum     %.0f MB/s, CPU %.2f s\n", mb / best_piped.seconds, best_piped.cpu);
  std::printf("  program, SHA-256 on  %.0f MB/s, CPU %.2f s\n", mb / best_program.seconds, best_program.cpu);
  std::printf("  program, CRC-32 on   %.0f MB/s, CPU %.2f s\n", mb / best_crc.seconds, best_crc.cpu);
  std::printf("  rate ratio           %.2f (%.2f against curl synced)%s\n", best_curl.seconds / best_program.seconds,
              best_curl.synced_seconds / best_program.seconds, target("  [target >= 0.90]"));
  std::printf("  CPU ratio            %.2f against curl, %.2f against curl | sha256sum%s\n",
              best_program.cpu / best_curl.cpu, best_program.cpu / best_piped.cpu, target("  [target <= 1.3]"));
  std::printf("  rate against curl | sha256sum  %.2f\n", best_piped.seconds / best_program.seconds);
  std::printf("  RSS growth, worst    %.2f MiB%s\n", worst_rss, target("  [target < 8 MiB]"));
  std::printf("  main thread, worst   %.2f%% of the download's time%s\n", 100.0 * worst_main_share,
              target("  [target < 5%]"));
  std::printf("  progress events/s    %.1f besides the last%s\n", worst_event_rate, target("  [target <= 5]"));
  // Rates over the whole file: the resumed runs fetch half of it, the program also reads the other half.
  std::printf("  resumed at half: curl -C %.0f MB/s, CPU %.2f s | program %.0f MB/s, CPU %.2f s\n",
              mb / resumed_curl.seconds, resumed_curl.cpu, mb / resumed_program.seconds, resumed_program.cpu);
  std::printf("  resumed rate ratio   %.2f, CPU ratio %.2f\n", resumed_curl.seconds / resumed_program.seconds,
              resumed_program.cpu / resumed_curl.cpu);
  namespace bench = quorva::bench;
  bench::figure("download.rate", mb / best_program.seconds, "MB/s", mb / best_curl.seconds, ">=0.9x");
  bench::figure("download.cpu", best_program.cpu, "s", best_curl.cpu, "<=1.3x");
  bench::figure("download.cpu_vs_piped_sha256sum", best_program.cpu, "s", best_piped.cpu, "<=1.3x");
  bench::figure("download.rate_vs_piped_sha256sum", mb / best_program.seconds, "MB/s", mb / best_piped.seconds, "-");
  bench::figure("download.crc32_rate", mb / best_crc.seconds, "MB/s", mb / best_curl.seconds, ">=0.9x");
  bench::figure("download.crc32_cpu", best_crc.cpu, "s", best_curl.cpu, "<=1.3x");
  bench::figure("download.rss_growth", worst_rss, "MiB", {}, "<8");
  bench::figure("download.main_thread", 100.0 * worst_main_share, "%", {}, "<5");
  bench::figure("download.progress_events", worst_event_rate, "1/s", {}, "<=5");
  bench::figure("download.resumed_rate", mb / resumed_program.seconds, "MB/s", mb / resumed_curl.seconds,
                "-");
  bench::figure("download.resumed_cpu", resumed_program.cpu, "s", resumed_curl.cpu, "-");

  ::close(stop_fd);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
