/*
 * Samples host memory periodically and sends an event when the figures have moved enough. Each
 * round waits, checks that the panel is visible, probes on the blocking pool, builds a payload and
 * compares it with the last one sent. A skipped sample leaves that slot as it was, so slow drift
 * adds up: of three successive 30 MiB drops in free RAM, the third is sent, being 90 MiB from the
 * last one sent.
 */
#include "runtime/system_metrics.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/events.hpp"

namespace quorva::runtime::system_metrics {
namespace {

// Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to a
// huge value.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool close_enough(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return distance(*a, *b) < kVramChangeMib;
}

}  // namespace

SystemMetricsPayload build_sample(const HostProbe& probe) {
  SystemMetricsPayload s;
  s.free_ram_bytes = probe.free_ram_bytes;
  // A total of 0 becomes 1, which keeps the division below defined.
  const std::uint64_t total = probe.total_ram_bytes == 0 ? 1 : probe.total_ram_bytes;
  const std::uint64_t scaled = probe.free_ram_bytes > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : probe.free_ram_bytes * 100;
  // Clamped before the narrowing cast, so the value fits. 6 GiB free of 16 GiB gives 600 / 16, cut
  // to 37.
  s.free_ram_ratio_pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
  s.vram_used_mb = probe.vram_used_mb;
  s.vram_total_mb = probe.vram_total_mb;
  s.vram_free_mb = probe.vram_free_mb;
  s.gpu_class = probe.gpu_class;
  s.headroom = probe.free_ram_bytes >= kHeadroomOkBytes      ? "ok"
               : probe.free_ram_bytes >= kHeadroomTightBytes ? "tight"
                                                             : "swap";
  return s;
}

bool same_as_last_sent(const std::optional<SystemMetricsPayload>& last, const SystemMetricsPayload& s) {
  if (!last) return false;
  return distance(last->free_ram_bytes, s.free_ram_bytes) < kRamChangeBytes && last->headroom == s.headroom &&
         last->gpu_class == s.gpu_class && close_enough(last->vram_used_mb, s.vram_used_mb) &&
         close_enough(last->vram_free_mb, s.vram_free_mb);
}

void spawn(IoRuntime& runtime, std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<RuntimePulse> pulse,
           Probe probe, std::chrono::milliseconds period) {
  // The lambda captures nothing: its parameters are kept in the coroutine frame, which outlasts
  // the lambda object.
  runtime.spawn([](std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<RuntimePulse> pulse, Probe probe,
                   std::chrono::milliseconds period) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      // Set anew in each round, so the period counts from the end of the previous one and this
      // task's probes never overlap.
      timer.expires_after(period);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (!pulse->status_visible->load()) continue;
      auto sample = build_sample(co_await blocking([&] { return probe(); }));
      auto& slot = pulse->last_emitted->system_metrics;
      if (same_as_last_sent(slot.snapshot(), sample)) continue;
      emit_if_changed(*app, slot, events::kSystemMetricsTick, sample);
    }
  }(std::move(app), std::move(pulse), std::move(probe), period));
}

}  // namespace quorva::runtime::system_metrics
