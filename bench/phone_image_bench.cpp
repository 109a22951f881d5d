// A finished phone image on loopback with the real core: the bridge, the router, the job status handler and
// the chunked delivery, to the test phone, which decrypts and parses every frame. A 12 MB PNG (about 500
// chunks) is held as a finished job; the phone asks for it with "image_job_status". Reports the time from
// the request to the done frame at the phone (target: under 1 s) and how far the process's live heap rose
// above the held image meanwhile, in all and for each side: the desktop's (its run time's threads: the
// chunk being made, what the session's queue and writer hold; target: at most two chunks, one being
// written and one being made) and the phone's (the frame it reads and parses). The delivery alone into a
// queue that a task empties shows the chunk-making share. Also the job's progress callback, as the runner
// calls it, with the phone's outbound queue full: every frame is dropped and the call must return in
// microseconds (it only offers the frame and starts the record update).
// `--short` anywhere in the arguments: a small image, one round each, no verdicts.
// area: network
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/image_generate.hpp"
#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"
#include "network/bridge_harness.hpp"
#include "support/sd_png.hpp"
#include "support/test_phone.hpp"
#include "google_figures.hpp"

namespace {

// The live heap and its peak, in all and for each side: the phone is the benchmark's own thread, the desktop
// every other thread (its run time's workers). Each side frees only what it allocated.
struct Gauge {
  std::atomic<std::int64_t> live{0};
  std::atomic<std::int64_t> peak{0};

  void add(std::int64_t n) {
    const auto now = live.fetch_add(n, std::memory_order_relaxed) + n;
    auto seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  // Starts a measurement: the peak from now on; returns the base it is measured from.
  std::int64_t reset() {
    const auto base = live.load();
    peak.store(base);
    return base;
  }
};

Gauge g_all, g_desktop, g_phone;
thread_local bool t_phone = false;

void counted(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  g_all.add(n);
  (t_phone ? g_phone : g_desktop).add(n);
}
void uncounted(void* p) {
  const auto n = -static_cast<std::int64_t>(malloc_usable_size(p));
  g_all.live.fetch_add(n, std::memory_order_relaxed);
  (t_phone ? g_phone : g_desktop).live.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  uncounted(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using namespace quorva;
using namespace std::chrono_literals;
using nlohmann::json;
namespace qt = quorva::testing;

namespace asio = boost::asio;
namespace framing = network::bridge::framing;

constexpr std::size_t kChunk = 24576;

bool g_short = false;
// 2000 × 2000 RGB: 12 MB; 300 × 300 in the short mode.
int image_side() { return g_short ? 300 : 2000; }

struct Rig {
  std::unique_ptr<qt::BridgeHarness> h;
  std::unique_ptr<qt::TestPhone> phone;
  std::string device_id;
  network::job_records::ImageBytes image;
  int request = 0;
  bool ready = false;

  Rig() {
    log::set_filter("warn");
    h = std::make_unique<qt::BridgeHarness>();
    if (!h->start()) return;
    phone = std::make_unique<qt::TestPhone>();
    device_id = h->pair(*phone);
    h->confirm_pairing();
    const auto png = qt::sd_png::encode(image_side(), image_side(), "a harbour at dawn");
    image = std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
    ready = !device_id.empty();
  }

  ~Rig() {
    if (phone) phone->close();
  }

  // Holds the image as a finished job of the phone.
  void hold(const std::string& job) {
    auto jobs = h->state->image_jobs->lock_blocking();
    (*jobs)[{device_id, job}] =
        network::job_records::BridgeImageJob{device_id, network::job_records::BridgeImageJobDone{"bench", "image/png", image},
                                             std::chrono::steady_clock::now()};
  }

  // Fetches the held image; the chunk count, or 0 when the delivery broke.
  std::size_t fetch(const std::string& job) {
    std::string rid = "s";
    rid += std::to_string(++request);
    if (!phone->send_json({{"type", "image_job_status"}, {"request_id", rid}, {"job_id", job}})) return 0;
    std::size_t chunks = 0;
    for (;;) {
      auto f = phone->read_json(30s);
      if (!f) return 0;
      if ((*f)["request_id"] != rid) continue;
      const auto type = f->value("type", "");
      if (type == "image_generated_chunk") {
        ++chunks;
        continue;
      }
      if (type != "image_generated_done") return 0;
      return (*f)["bytes"] == image->size() ? chunks : 0;
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double in_chunks(std::int64_t bytes) { return static_cast<double>(bytes) / (kChunk / 3.0 * 4.0); }

void BM_DeliverTwelveMegabytePng(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready) {
    state.SkipWithError("phone image rig did not start");
    return;
  }
  t_phone = true;
  std::vector<double> ms;
  std::int64_t worst_all = 0, worst_desktop = 0, worst_phone = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const std::string job = "bench-" + std::to_string(r.request);
    r.hold(job);
    const auto base_all = g_all.reset();
    const auto base_desktop = g_desktop.reset();
    const auto base_phone = g_phone.reset();
    const auto t0 = std::chrono::steady_clock::now();
    chunks = r.fetch(job);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    worst_all = std::max(worst_all, g_all.peak.load() - base_all);
    worst_desktop = std::max(worst_desktop, g_desktop.peak.load() - base_desktop);
    worst_phone = std::max(worst_phone, g_phone.peak.load() - base_phone);
    if (chunks == 0) {
      t_phone = false;
      state.SkipWithError("delivery broke");
      return;
    }
  }
  t_phone = false;
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["peak_heap_rise_kib"] = static_cast<double>(worst_all) / 1024.0;
  state.counters["desktop_chunks"] = in_chunks(worst_desktop);
  state.counters["phone_chunks"] = in_chunks(worst_phone);
  std::printf("phone image delivery of a %.1f MB PNG over loopback (%zu chunks): median %.0f ms, worst %.0f ms%s; "
              "live heap rose at most %.0f KiB above the held image = %.1f Base64 chunks end to end: the "
              "desktop's side %.1f chunks%s, the phone's %.1f\n",
              static_cast<double>(r.image->size()) / 1e6, chunks, median, ms.back(),
              g_short ? "" : " (target < 1000 ms)", static_cast<double>(worst_all) / 1024.0, in_chunks(worst_all),
              in_chunks(worst_desktop), g_short ? "" : " (target <= 2)", in_chunks(worst_phone));
}
const bool declared_delivery =
    quorva::bench::declare({.run = "BM_DeliverTwelveMegabytePng", .name = "phone_image.delivery",
                            .counter = "median_ms", .unit = "ms", .target = "<1000"}) &&
    quorva::bench::declare({.run = "BM_DeliverTwelveMegabytePng", .name = "phone_image.desktop_heap_rise",
                            .counter = "desktop_chunks", .unit = "chunks", .target = "<=2"}) &&
    quorva::bench::declare({.run = "BM_DeliverTwelveMegabytePng", .name = "phone_image.end_to_end_heap_rise",
                            .counter = "peak_heap_rise_kib", .unit = "KiB"});

asio::awaitable<std::size_t> drain_queue(framing::OutboundReceiver rx) {
  std::size_t n = 0;
  while (co_await rx.receive()) ++n;
  co_return n;
}

void BM_DeliveryAloneIntoAQueueATaskEmpties(benchmark::State& state) {
  namespace gen = network::bridge::handlers::image_generate;
  runtime::IoRuntime rt(2);
  const auto png = qt::sd_png::encode(image_side(), image_side(), "a harbour at dawn");
  const auto image = std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
  std::int64_t worst_rise = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto [outbound, inbound] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
    auto drained = asio::co_spawn(rt.executor(), drain_queue(std::move(inbound)), asio::use_future);
    const auto base = g_all.reset();
    const auto t0 = std::chrono::steady_clock::now();
    const auto pushed = asio::co_spawn(rt.executor(),
                                       gen::push_generated_image_frames(outbound, std::string("bench"), "bench",
                                                                        "image/png", image, 30s),
                                       asio::use_future)
                            .get();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    worst_rise = std::max(worst_rise, g_all.peak.load() - base);
    outbound.close();
    if (!pushed || drained.get() != (image->size() + kChunk - 1) / kChunk + 1) {
      state.SkipWithError("delivery broke");
      return;
    }
  }
  rt.stop();
  std::sort(ms.begin(), ms.end());
  state.counters["peak_heap_rise_kib"] = static_cast<double>(worst_rise) / 1024.0;
  std::printf("phone image delivery alone (chunk frames made and queued to a task that empties the queue): "
              "median %.0f ms; live heap rose at most %.0f KiB = %.1f Base64 chunks%s\n",
              ms[ms.size() / 2], static_cast<double>(worst_rise) / 1024.0, in_chunks(worst_rise),
              g_short ? "" : " (target: about one chunk)");
}

void BM_ProgressCallbackWithAFullQueue(benchmark::State& state) {
  namespace gen = network::bridge::handlers::image_generate;
  runtime::IoRuntime rt(2);
  auto [outbound, inbound] = runtime::make_channel<std::string>(network::bridge::framing::kOutboundCapacity);
  for (std::size_t i = 0; i < network::bridge::framing::kOutboundCapacity; ++i) (void)outbound.try_send("queued");
  gen::ProgressTarget target;
  target.key = {std::string("device"), "job"};
  target.jobs = std::make_shared<runtime::AsyncMutex<network::job_records::BridgeImageJobs>>();
  target.jobs->lock_blocking()->emplace(target.key, network::job_records::BridgeImageJob{
                                                        std::string("device"), network::job_records::BridgeImageJobRunning{},
                                                        std::chrono::steady_clock::now()});
  target.outbound = outbound;
  target.queue_depth = 1;
  target.first_sent = std::make_shared<std::atomic<bool>>(false);
  target.executor = rt.executor();
  const auto callback = gen::make_progress_callback(std::move(target));
  image::state::ImageGenerationProgress progress{"sampling", 1, 30, std::nullopt, 3};
  const std::uint32_t calls = g_short ? 50 : 1000;
  std::vector<double> us;
  for (auto _ : state) {
    for (std::uint32_t step = 1; step <= calls; ++step) {
      progress.step = step % 30;
      const auto t0 = std::chrono::steady_clock::now();
      callback(progress);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  rt.stop();
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  std::printf("phone image progress callback with the phone's queue full: p50 %.1f us, p99 %.1f us, max %.1f us%s, "
              "%zu calls\n",
              p50, p99, us.back(), g_short ? "" : " (target: microseconds)", us.size());
}

}  // namespace

int main(int argc, char** argv) {
  g_short = quorva::bench::short_mode();
  const int rounds = g_short ? 1 : 5;
  benchmark::RegisterBenchmark("BM_DeliverTwelveMegabytePng", BM_DeliverTwelveMegabytePng)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DeliveryAloneIntoAQueueATaskEmpties", BM_DeliveryAloneIntoAQueueATaskEmpties)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ProgressCallbackWithAFullQueue", BM_ProgressCallbackWithAFullQueue)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return quorva::bench::run_google_benchmarks(argc, argv);
}
