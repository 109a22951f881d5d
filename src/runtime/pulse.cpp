/*
 * Turns the status panel's figures into JSON objects and keeps the per-day counts behind them.
 * Each count and each read passes its time through local_day() and then roll_to() under
 * day_mutex_, so the day changes lazily, without a timer. counters_snapshot() joins those counts
 * with the separately kept atomics into one payload, which its write() can then serialize.
 */
#include "runtime/pulse.hpp"

#include <ctime>
#include <tuple>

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

// The date is taken in local time and then counted as if it were a UTC date, which gives a plain
// day number. At 23:30 UTC on 1970-01-01, in a zone one hour ahead, the local date is January 2
// and the result is 1.
std::int64_t local_day(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    // Without a local date the UTC day stands in; floor rounds down for times before 1970 too.
    return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
  }
  const std::chrono::year_month_day date{std::chrono::year{local.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

void PulseCounters::roll_to(std::int64_t day) {
  if (day == counting_day_) return;
  // Another date, forward or (a clock or zone set back) backward: a new day's counts.
  counting_day_ = day;
  chats_today_ = 0;
  tokens_today_ = 0;
}

void PulseCounters::add_chat(std::chrono::system_clock::time_point now) {
  const auto day = local_day(now);
  std::lock_guard lock(day_mutex_);
  roll_to(day);
  ++chats_today_;
}

void PulseCounters::add_tokens(std::uint64_t tokens, std::chrono::system_clock::time_point now) {
  const auto day = local_day(now);
  std::lock_guard lock(day_mutex_);
  roll_to(day);
  tokens_today_ += tokens;
}

std::pair<std::uint32_t, std::uint64_t> PulseCounters::today(std::chrono::system_clock::time_point now) {
  const auto day = local_day(now);
  std::lock_guard lock(day_mutex_);
  roll_to(day);
  return {chats_today_, tokens_today_};
}

RuntimeCountersPayload RuntimePulse::counters_snapshot(std::chrono::system_clock::time_point now) const {
  RuntimeCountersPayload p;
  // Each atomic is loaded on its own, so with a writer active the fields can come from slightly
  // different moments. The two daily counts are read together under one lock and belong to the
  // same day.
  p.last_tokens_served = counters->last_tokens_served.load();
  p.last_stream_ended_at_unix_s = last_stream_ended_at_unix_s->load();
  std::tie(p.chats_today, p.tokens_today) = counters->today(now);
  for (std::size_t i = 0; i < 3; ++i) p.recent_tps_samples[i] = counters->recent_tps_samples[i].load();
  return p;
}

}  // namespace quorva::runtime
