#include "runtime/pulse.hpp"

namespace quorva::runtime {

void SystemMetricsPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("free_ram_bytes").unsigned_integer(free_ram_bytes);
  w.key("free_ram_ratio_pct").unsigned_integer(free_ram_ratio_pct);
  w.key("vram_used_mb").integer_or_null(vram_used_mb);
  w.key("vram_total_mb").integer_or_null(vram_total_mb);
  w.key("vram_free_mb").integer_or_null(vram_free_mb);
  w.key("gpu_class").string(gpu_class);
  w.key("headroom").string(headroom);
  w.end_object();
}

void RuntimeMetricsPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("tps").f64(tps);
  w.key("last_token_at_unix_ms").integer(last_token_at_unix_ms);
  w.key("ctx_used").unsigned_integer(ctx_used);
  w.key("ctx_max").unsigned_integer(ctx_max);
  w.key("streaming").boolean(streaming);
  w.end_object();
}

void RuntimeCountersPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("last_tokens_served").unsigned_integer(last_tokens_served);
  w.key("last_stream_ended_at_unix_s").integer(last_stream_ended_at_unix_s);
  w.key("chats_today").unsigned_integer(chats_today);
  w.key("tokens_today").unsigned_integer(tokens_today);
  w.key("recent_tps_samples").begin_array();
  for (double s : recent_tps_samples) w.f64(s);
  w.end_array();
  w.end_object();
}

RuntimeCountersPayload RuntimePulse::counters_snapshot() const {
  RuntimeCountersPayload p;
  p.last_tokens_served = counters->last_tokens_served.load();
  p.last_stream_ended_at_unix_s = last_stream_ended_at_unix_s->load();
  p.chats_today = counters->chats_today.load();
  p.tokens_today = counters->tokens_today.load();
  for (std::size_t i = 0; i < 3; ++i) p.recent_tps_samples[i] = counters->recent_tps_samples[i].load();
  return p;
}

}  // namespace quorva::runtime
