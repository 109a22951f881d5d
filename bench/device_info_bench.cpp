// The active model's capabilities as "device_info" computes them, on a sparse 4 GiB model behind a real
// GGUF header: a cache hit (target: under 1 ms; one file-metadata call and a comparison) and a miss (the
// sidecar, the metadata and the header read again), reported for comparison.
// area: network

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/gguf_writer.hpp"
#include "diagnostics/log.hpp"
#include "network/bridge/handlers/capabilities.hpp"
#include "google_figures.hpp"

namespace {

namespace g = quorva::testing::gguf;
namespace fs = std::filesystem;
namespace caps = quorva::network::bridge::handlers::capabilities;
using quorva::network::BridgeRuntimeContext;

// Owns a fresh directory for as long as the object lives; the destructor deletes it with all its
// contents.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Members are destroyed in reverse order, so the directory outlives the context and the io_context
// that work on it.
struct Setup {
  ScratchDir dir;
  BridgeRuntimeContext context{.peer_broadcast = quorva::runtime::PeerBroadcast(quorva::runtime::kPeerBroadcastCapacity)};
  boost::asio::io_context io;

  Setup() {
    quorva::diagnostics::log::set_filter("warn");  // a miss logs a line each time
    g::Writer w;
    w.kv("general.architecture", g::str("llama"))
        .kv("general.name", g::str("Bench-Model"))
        .kv("general.file_type", g::u32(15))
        .kv("llama.context_length", g::u32(32768))
        .kv("llama.block_count", g::u32(32))
        .kv("tokenizer.chat_template", g::str("<|start_header_id|>" + std::string(8000, 't')));
    const fs::path model = dir.path() / "bench-8B-Q4_K_M.gguf";
    {
      // The block closes the stream, so the header bytes are written out before the file is
      // extended.
      const std::string bytes = w.bytes();
      std::ofstream out(model, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Extends the file to 4 * 2^30 = 4294967296 bytes without writing the added range; the ull
    // suffix keeps the shift out of 32-bit int, where it would overflow.
    fs::resize_file(model, 4ull << 30);
    quorva::config::DesktopSettings settings;
    settings.model_dirs = {dir.path()};
    context.settings = std::make_shared<quorva::runtime::AsyncRwLock<quorva::config::DesktopSettings>>(settings);
    // The cell starts without a value, so the first ask() has nothing cached to use.
    context.model_caps_cache =
        std::make_shared<quorva::runtime::PlainCell<std::optional<quorva::network::CachedModelCaps>>>();
  }

  // Runs the coroutine to its end on the calling thread; get() then returns its result or rethrows
  // its exception.
  quorva::llm::Capabilities ask() {
    auto f = boost::asio::co_spawn(io, caps::active_model_caps(context, {}, std::string("bench-8B-Q4_K_M")),
                                   boost::asio::use_future);
    // A run() that ends for lack of work leaves the context stopped; without restart() the next
    // run() would return at once and get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  }
};

void BM_DeviceInfoCapsCacheHit(benchmark::State& state) {
  Setup s;
  if (s.ask().chat_template_family.empty()) std::abort();  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(s.ask());
}
BENCHMARK(BM_DeviceInfoCapsCacheHit)->Unit(benchmark::kMicrosecond);
// The benchmark reports microseconds, so 1000 here is the 1 ms target.
const bool declared_hit = quorva::bench::declare(
    {.run = "BM_DeviceInfoCapsCacheHit", .name = "device_info.caps_cache_hit", .target = "<1000"});

void BM_DeviceInfoCapsCacheMiss(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    {
      // The emptying is inside the timed loop and counts towards the figure; the lock is released
      // before ask() starts.
      std::lock_guard lock(s.context.model_caps_cache->mutex);
      s.context.model_caps_cache->value.reset();
    }
    benchmark::DoNotOptimize(s.ask());
  }
}
BENCHMARK(BM_DeviceInfoCapsCacheMiss)->Unit(benchmark::kMicrosecond);

}  // namespace
