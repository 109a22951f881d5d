// A finished phone image on loopback with the real core: the bridge, the router, the job status handler and
// the chunked delivery, to the test phone, which decrypts and parses every frame. A 12 MB PNG (about 500
// chunks) is held as a finished job; the phone asks for it with "image_job_status". Reports the time from
// the request to the done frame at the phone (target: under 1 s) and how far the process's live heap rose
// above the held image meanwhile (target: about one chunk on the desktop's side; the figure also holds the
// phone's frame being read and what the session's queue holds for it). The delivery alone into a queue of one
// message that a task empties shows the desktop's own share. Also the job's progress callback, as
// the runner calls it, with the phone's outbound queue full: every frame is dropped and the call must return
// in microseconds (it only offers the frame and starts the record update).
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

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void counted(void* p) {
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void uncounted(void* p) { g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p))); }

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

constexpr std::size_t kChunk = 24576;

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
    // 2000 × 2000 RGB: 12 MB.
    const auto png = qt::sd_png::encode(2000, 2000, "a harbour at dawn");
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

void BM_DeliverTwelveMegabytePng(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready) {
    state.SkipWithError("phone image rig did not start");
    return;
  }
  std::vector<double> ms;
  std::int64_t worst_rise = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const std::string job = "bench-" + std::to_string(r.request);
    r.hold(job);
    const auto base = g_live.load();
    g_peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    chunks = r.fetch(job);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    worst_rise = std::max(worst_rise, g_peak.load() - base);
    if (chunks == 0) {
      state.SkipWithError("delivery broke");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["peak_heap_rise_kib"] = static_cast<double>(worst_rise) / 1024.0;
  std::printf("phone image delivery of a %.1f MB PNG over loopback (%zu chunks): median %.0f ms, worst %.0f ms "
              "(target < 1000 ms); live heap rose at most %.0f KiB above the held image = %.1f Base64 chunks "
              "(target: about one chunk on the desktop's side)\n",
              static_cast<double>(r.image->size()) / 1e6, chunks, median, ms.back(),
              static_cast<double>(worst_rise) / 1024.0, static_cast<double>(worst_rise) / (kChunk / 3.0 * 4.0));
}
BENCHMARK(BM_DeliverTwelveMegabytePng)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool declared_delivery =
    bench::declare({.run = "BM_DeliverTwelveMegabytePng", .name = "phone_image.delivery", .counter = "median_ms",
                    .unit = "ms", .target = "<1000"}) &&
    bench::declare({.run = "BM_DeliverTwelveMegabytePng", .name = "phone_image.delivery_heap_rise",
                    .counter = "peak_heap_rise_kib", .unit = "KiB"});

void BM_DeliveryAloneIntoAOneMessageQueue(benchmark::State& state) {
  namespace gen = network::bridge::handlers::image_generate;
  runtime::IoRuntime rt(2);
  const auto png = qt::sd_png::encode(2000, 2000, "a harbour at dawn");
  const auto image = std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
  std::int64_t worst_rise = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto [outbound, inbound] = runtime::make_channel<std::string>(1);
    auto drained = boost::asio::co_spawn(
        rt.executor(),
        [rx = inbound]() -> boost::asio::awaitable<std::size_t> {
          std::size_t n = 0;
          while (co_await rx.receive()) ++n;
          co_return n;
        },
        boost::asio::use_future);
    const auto base = g_live.load();
    g_peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    const auto pushed = boost::asio::co_spawn(rt.executor(),
                                              gen::push_generated_image_frames(outbound, std::string("bench"), "bench",
                                                                               "image/png", image, 30s),
                                              boost::asio::use_future)
                            .get();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    worst_rise = std::max(worst_rise, g_peak.load() - base);
    outbound.close();
    if (!pushed || drained.get() != (image->size() + kChunk - 1) / kChunk + 1) {
      state.SkipWithError("delivery broke");
      return;
    }
  }
  rt.stop();
  std::sort(ms.begin(), ms.end());
  state.counters["peak_heap_rise_kib"] = static_cast<double>(worst_rise) / 1024.0;
  std::printf("phone image delivery alone (chunk frames built and queued, one message of room): median %.0f ms; "
              "live heap rose at most %.0f KiB = %.1f Base64 chunks (target: about one chunk)\n",
              ms[ms.size() / 2], static_cast<double>(worst_rise) / 1024.0,
              static_cast<double>(worst_rise) / (kChunk / 3.0 * 4.0));
}
BENCHMARK(BM_DeliveryAloneIntoAOneMessageQueue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  std::vector<double> us;
  for (auto _ : state) {
    for (std::uint32_t step = 1; step <= 1000; ++step) {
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
  std::printf("phone image progress callback with the phone's queue full: p50 %.1f us, p99 %.1f us, max %.1f us "
              "(target: microseconds), %zu calls\n",
              p50, p99, us.back(), us.size());
}
BENCHMARK(BM_ProgressCallbackWithAFullQueue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
