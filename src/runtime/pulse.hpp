#pragma once
// The record behind the window's live status panel: the run time's own status payloads and the last one of
// each sent. (The bridge's status events belong to network.)

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/emit_slot.hpp"
#include "storage/json.hpp"

namespace quorva::runtime {

struct SystemMetricsPayload {
  std::uint64_t free_ram_bytes = 0;
  std::uint8_t free_ram_ratio_pct = 0;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> vram_free_mb;
  std::string gpu_class;
  std::string headroom;  // "ok", "tight" or "swap"

  friend bool operator==(const SystemMetricsPayload&, const SystemMetricsPayload&) = default;
  void write(storage::json::Writer& w) const;
};

struct RuntimeMetricsPayload {
  double tps = 0;
  std::int64_t last_token_at_unix_ms = 0;
  std::uint32_t ctx_used = 0;
  std::uint32_t ctx_max = 0;
  bool streaming = false;

  friend bool operator==(const RuntimeMetricsPayload&, const RuntimeMetricsPayload&) = default;
  void write(storage::json::Writer& w) const;
};

struct RuntimeCountersPayload {
  std::uint64_t last_tokens_served = 0;
  std::int64_t last_stream_ended_at_unix_s = 0;
  std::uint32_t chats_today = 0;
  std::uint64_t tokens_today = 0;
  std::array<double, 3> recent_tps_samples{};  // newest first

  friend bool operator==(const RuntimeCountersPayload&, const RuntimeCountersPayload&) = default;
  void write(storage::json::Writer& w) const;
};

struct LastEmitted {
  EmitSlot<RuntimeMetricsPayload> runtime_metrics;
  EmitSlot<RuntimeCountersPayload> runtime_counters;
  EmitSlot<SystemMetricsPayload> system_metrics;
};

// The local calendar day of `time` (days since 1970-01-01 of the local date): what "today" counts by.
std::int64_t local_day(std::chrono::system_clock::time_point time);

struct PulseCounters {
  std::atomic<std::uint64_t> last_tokens_served{0};
  std::array<std::atomic<double>, 3> recent_tps_samples{};  // newest first

  // Today's counts are the local day's: the first count or read on another date starts them at zero.
  void add_chat(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  void add_tokens(std::uint64_t tokens, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Today's two counts, as of `now`.
  std::pair<std::uint32_t, std::uint64_t> today(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  // Under day_mutex_, so a count never lands in a day that is being ended.
  void roll_to(std::int64_t day);
  std::mutex day_mutex_;
  std::int64_t counting_day_ = 0;
  std::uint32_t chats_today_ = 0;
  std::uint64_t tokens_today_ = 0;
};

struct StreamFigures {
  double tps = 0;
  std::int64_t last_token_at_unix_ms = 0;
  std::int64_t previous_token_at_unix_ms = 0;
  std::uint64_t stream_tokens = 0;
  std::uint32_t ctx_used = 0;
  std::uint32_t ctx_max = 0;
  bool streaming = false;
};

struct StreamCell {
  std::mutex mutex;
  StreamFigures figures;
};

// Six cells, each shared on its own so holders can keep single ones.
struct RuntimePulse {
  std::shared_ptr<std::atomic<bool>> status_visible = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastEmitted> last_emitted = std::make_shared<LastEmitted>();
  std::shared_ptr<PulseCounters> counters = std::make_shared<PulseCounters>();
  std::shared_ptr<std::atomic<bool>> first_handshake_celebration = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamCell> stream = std::make_shared<StreamCell>();
  std::shared_ptr<std::atomic<std::int64_t>> last_stream_ended_at_unix_s =
      std::make_shared<std::atomic<std::int64_t>>(0);

  // True only for the first call of the process's life.
  bool take_first_handshake_celebration() { return !first_handshake_celebration->exchange(true); }
  RuntimeCountersPayload counters_snapshot(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

}  // namespace quorva::runtime
