// The engine install of a release archive (default 256 MiB, incompressible) from the loopback release host,
// its digest read from the release listing: the download and digest against `curl -o` on the same server in
// the same run (target: at least 90% of curl's rate), the whole install with unpacking, and the process's RSS
// growth during it (target: under 16 MiB).
//
//   bench_engine_install [size in MiB, default 256] [rounds, default 2]
//   bench_engine_install --short    (anywhere: 16 MiB, one round, figures without the targets)
// area: llm

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "llm/server/installer.hpp"
#include "support/archive_builder.hpp"
#include "support/release_host.hpp"
#include "figures.hpp"

// POSIX leaves this declaration to the program. time_curl passes it on, so that curl runs with
// this process's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace installer = quorva::llm::server::installer;
using Clock = std::chrono::steady_clock;

// A fresh directory for the archive, the downloads and the install root. The destructor removes
// the tree, so the early returns of main leave nothing behind either.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, which is why it gets the string's own
    // buffer. Without a directory nothing can be measured, so the program stops here.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// statm counts in pages and its second field is the resident set: 1000 pages of 4096 bytes give
// 4096000. If the file cannot be read, both fields stay 0 and so does the result.
std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Fills the string from a xorshift generator, eight bytes a step. The data hardly compresses, so
// the archive stays about as large as asked, and the fixed start value gives the same bytes on
// every run. A tail shorter than eight bytes stays zero; whole mebibytes have none.
std::string noise(std::size_t bytes) {
  std::string out(bytes, '\0');
  // The state must not start at 0: shifts and xors of zero give zero for ever.
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Wall time in seconds of one curl download, the start of the process included, or -1 if curl
// cannot be started or does not exit with 0. With -f an HTTP error counts as a failure too,
// instead of timing the download of an error page.
double time_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-L", "-o", out.string(), url};
  std::vector<char*> argv;
  // The pointers are taken only once args is complete, since a growing vector would move its
  // strings. The list must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = quorva::bench::short_mode();
  // Must come before the sizes are read: in short mode it puts 16 and 1 in the place of the given
  // arguments, so the two lines below need no case of their own.
  quorva::bench::short_arguments(argc, argv, {"16", "1"});
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  // A short run proves the path works; its figures are too small to judge.
  const auto target = [short_run](const char* text) { return short_run ? "" : text; };
  ScratchDir dir;
  const std::string name(installer::kVulkanAssetName);
  const fs::path archive = dir.path() / name;
  {
    std::printf("building a %zu MiB release archive...\n", mib);
    std::fflush(stdout);
    const std::string top = "llama-b9019/";
    // The archive's bytes live only in this block. They are freed before the first RSS reading, so
    // they are not part of what the install is charged with.
    const std::string bytes = quorva::testing::build_tar_gz({
        quorva::testing::ArchiveEntry::dir(top),
        quorva::testing::ArchiveEntry::file(top + "llama-server", "#!/bin/sh\nexit 0\n", 0755),
        quorva::testing::ArchiveEntry::file(top + "libggml-vulkan.so", noise(mib << 20)),
    });
    std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Decimal megabytes of the packed file, the unit of all rates below: 256 MiB of noise come to
  // about 268 MB.
  const double mb = static_cast<double>(fs::file_size(archive)) / 1e6;

  quorva::testing::FakeReleaseHost host;
  const std::string path = "/ggml-org/llama.cpp/releases/download/b9019/" + name;
  host.add_asset(path, {.file = archive});
  // The listing ties the asset's name to its path on the host. The installer needs this entry
  // because its built-in digest is cleared below.
  host.add_release("ggml-org/llama.cpp", "b9019", {{name, path}});
  const std::string url = host.base_url() + path;
  // Stays empty. It serves as program folder and as tool search path, so tools installed on the
  // machine are not found through them.
  fs::create_directories(dir.path() / "no-tools");

  time_curl(url, dir.path() / "warm.bin");  // the source into the page cache
  fs::remove(dir.path() / "warm.bin");

  // The fastest round counts for time and the worst for memory, so one disturbed round does not
  // spoil the rates while one round of high memory use still shows.
  double best_curl = 1e9, best_download = 1e9, best_install = 1e9;
  std::uint64_t worst_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    // curl runs in each round, right before the install, so both meet the same server under
    // similar load.
    const double curl = time_curl(url, dir.path() / "curl.bin");
    fs::remove(dir.path() / "curl.bin");
    if (curl < 0) {
      std::printf("curl failed or is not installed\n");
      return 0;
    }
    best_curl = std::min(best_curl, curl);

    installer::Endpoints ep;
    ep.download_base = host.base_url();
    ep.api_base = host.api_url();
    ep.allow_loopback_http = true;
    // Lies inside the scratch directory and is removed after each round, so every round installs
    // from nothing.
    ep.install_root = dir.path() / "root" / "llama";
    ep.program_dir = dir.path() / "no-tools";
    ep.hardware.tool_search_path = (dir.path() / "no-tools").string();
    ep.vulkan.sha256.clear();  // from the listing

    const std::uint64_t rss_before = rss_bytes();
    // Starts at the baseline and is only replaced by larger readings, so the unsigned subtraction
    // below cannot wrap. The readings are taken at progress reports, with one more after the
    // install.
    std::atomic<std::uint64_t> rss_peak{rss_before};
    Clock::time_point downloaded{};
    const auto start = Clock::now();
    auto result = installer::install_blocking(nullptr, installer::InstallBackend::Vulkan, ep,
                                              [&](const installer::ProgressPayload& p) {
                                                const auto now = rss_bytes();
                                                if (now > rss_peak) rss_peak = now;
                                                // Splits the total: what comes before the verifying
                                                // stage is listing, download and digest, and the
                                                // rest is mostly unpacking. If the stage is reported
                                                // more than once, the last report counts.
                                                if (p.stage == installer::Stage::verifying) downloaded = Clock::now();
                                              });
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      std::printf("install failed: %s\n", std::string(installer::code(result.error().failure)).c_str());
      return 0;
    }
    const double download = std::chrono::duration<double>(downloaded - start).count();
    const std::uint64_t rss_growth = std::max<std::uint64_t>(rss_peak, rss_bytes()) - rss_before;
    best_download = std::min(best_download, download);
    best_install = std::min(best_install, total);
    worst_rss = std::max(worst_rss, rss_growth);
    std::printf("round %d: listing + download + digest %.2f s (%.0f MB/s), whole install %.2f s, RSS growth %.2f MiB;"
                " curl -o %.2f s (%.0f MB/s)\n",
                round + 1, download, mb / download, total, static_cast<double>(rss_growth) / 1048576.0, curl,
                mb / curl);
    std::fflush(stdout);
    fs::remove_all(dir.path() / "root");
  }
  std::printf("\nbest of %d, %.0f MB archive:\n", rounds, mb);
  std::printf("  curl -o                          %.0f MB/s\n", mb / best_curl);
  // Both sides moved the same bytes, so the ratio of the rates is the inverse ratio of the times:
  // 0.9 s for curl against 1.0 s here is 90%.
  std::printf("  listing + download + digest      %.0f MB/s = %.0f%% of curl%s\n", mb / best_download,
              100.0 * best_curl / best_download, target("  [target >= 90%]"));
  std::printf("  whole install (with unpacking)   %.0f MB/s = %.0f%% of curl\n", mb / best_install,
              100.0 * best_curl / best_install);
  std::printf("  RSS growth, worst run            %.2f MiB%s\n", static_cast<double>(worst_rss) / 1048576.0,
              target("  [target < 16 MiB]"));
  // The trailing x makes the target apply to value / anchor, here the rate over curl's. The RSS
  // line below has no anchor and is judged on its value.
  quorva::bench::figure("engine_install.download_rate", mb / best_download, "MB/s", mb / best_curl, ">=0.9x");
  quorva::bench::figure("engine_install.whole_install_rate", mb / best_install, "MB/s", mb / best_curl);
  quorva::bench::figure("engine_install.rss_growth", static_cast<double>(worst_rss) / 1048576.0, "MiB", {}, "<16");
  return 0;
}
