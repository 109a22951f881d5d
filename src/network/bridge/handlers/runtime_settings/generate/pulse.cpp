/*
 * Keeps the window's streaming figures and finished-stream counters up to date as a generation
 * begins, yields tokens and ends. Each step changes the shared figures under the stream mutex,
 * releases it, then takes a fresh snapshot to send, so no event goes out with the mutex held.
 * Callers begin a stream before observing its tokens and finish it once at the end; the counters
 * move only at the finish.
 */
#include "network/bridge/handlers/runtime_settings/generate/pulse.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "llm/engine/swap_stamp.hpp"
#include "runtime/emit_slot.hpp"
#include "runtime/events.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate::pulse {
namespace {

constexpr double kTpsEpsilon = 2.220446049250313e-16;

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

// Locks the stream mutex itself, so callers end their own locked block first. `zero_tps` changes
// only the payload; the stored average stays as it is.
runtime::RuntimeMetricsPayload metrics_payload(runtime::RuntimePulse& pulse, bool zero_tps) {
  std::lock_guard lock(pulse.stream->mutex);
  const auto& f = pulse.stream->figures;
  return {zero_tps ? 0.0 : f.tps, f.last_token_at_unix_ms, f.ctx_used, f.ctx_max, f.streaming};
}

bool visible(const std::shared_ptr<runtime::AppHandle>& app, const runtime::RuntimePulse& pulse) {
  return app && pulse.status_visible->load();
}

void emit_metrics(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                  const runtime::RuntimeMetricsPayload& payload) {
  if (!visible(app, pulse)) return;
  runtime::emit_if_changed(*app, pulse.last_emitted->runtime_metrics, runtime::events::kRuntimeMetricsChanged,
                           payload);
}

}  // namespace

void begin_runtime_stream(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                          std::uint32_t ctx_max) {
  {
    std::lock_guard lock(pulse.stream->mutex);
    auto& f = pulse.stream->figures;
    f.streaming = true;
    f.previous_token_at_unix_ms = 0;
    f.stream_tokens = 0;
    f.ctx_used = 0;
    f.ctx_max = ctx_max;
  }
  emit_metrics(app, pulse, metrics_payload(pulse, true));
}

void observe_runtime_token_at(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                              std::int64_t now) {
  {
    std::lock_guard lock(pulse.stream->mutex);
    auto& f = pulse.stream->figures;
    f.last_token_at_unix_ms = now;
    f.stream_tokens = saturating_inc(f.stream_tokens);
    f.ctx_used = saturating_inc(f.ctx_used);
    // 0: no token yet in this stream (a wall-clock stamp, which never reads the epoch itself).
    if (f.previous_token_at_unix_ms > 0) {
      const std::int64_t dt = now - f.previous_token_at_unix_ms;
      // A gap of 1 ms, 0 or less (the wall clock can step back) counts as 1 ms, which caps one
      // reading at 1000 tokens per second.
      const double instant = 1000.0 / static_cast<double>(dt >= 2 ? dt : 1);
      // The first reading is taken whole, later ones are smoothed: at 20 tokens per second a gap
      // of 40 ms reads 25 and gives 0.7 * 20 + 0.3 * 25 = 21.5.
      f.tps = f.tps <= kTpsEpsilon ? instant : 0.7 * f.tps + 0.3 * instant;
    }
    f.previous_token_at_unix_ms = now;
  }
  emit_metrics(app, pulse, metrics_payload(pulse, false));
}

void observe_runtime_token(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse) {
  observe_runtime_token_at(app, pulse, llm::engine::swap_stamp::now_unix_ms());
}

void finish_runtime_stream_at(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                              std::int64_t now) {
  double tps = 0;
  std::uint64_t tokens = 0;
  {
    std::lock_guard lock(pulse.stream->mutex);
    auto& f = pulse.stream->figures;
    // Read before the reset below, since the counters are updated after the lock ends.
    tps = f.tps;
    tokens = f.stream_tokens;
    f.streaming = false;
    f.previous_token_at_unix_ms = 0;
    f.stream_tokens = 0;
  }
  // A stream that served nothing, or a second finish with no token in between, leaves the counters
  // alone.
  if (tokens > 0) {
    auto& c = *pulse.counters;
    // Shifted from the oldest slot up, or the newest value would overwrite the others: 30, 20, 10
    // and a new 25 become 25, 30, 20.
    c.recent_tps_samples[2].store(c.recent_tps_samples[1].load());
    c.recent_tps_samples[1].store(c.recent_tps_samples[0].load());
    c.recent_tps_samples[0].store(tps);
    c.last_tokens_served.store(tokens);
    const auto ended_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
    c.add_tokens(tokens, ended_at);
    // A stream that served a token is one chat a phone ran; mark_chat_started stays for a caller that starts
    // one itself.
    c.add_chat(ended_at);
    pulse.last_stream_ended_at_unix_s->store(now / 1000);
    if (visible(app, pulse))
      runtime::emit_if_changed(*app, pulse.last_emitted->runtime_counters, runtime::events::kRuntimeCountersChanged,
                               pulse.counters_snapshot(ended_at));
  }
  emit_metrics(app, pulse, metrics_payload(pulse, true));
}

void finish_runtime_stream(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse) {
  finish_runtime_stream_at(app, pulse, llm::engine::swap_stamp::now_unix_ms());
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::pulse
