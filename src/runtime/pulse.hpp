#pragma once
// The record behind the window's live status panel and the rule that a status event is sent only when its
// payload differs from the last one sent.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"
#include "network/connection_state.hpp"
#include "state/app_handle.hpp"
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

struct BridgeStatusChangedPayload {
  network::ConnectionState state = network::ConnectionState::idle;
  std::optional<std::string> peer_display_name;  // the first peer's
  std::vector<network::PeerDescriptor> peers;

  friend bool operator==(const BridgeStatusChangedPayload&, const BridgeStatusChangedPayload&) = default;
  void write(storage::json::Writer& w) const;
  static BridgeStatusChangedPayload from(network::ConnectionState state, std::vector<network::PeerDescriptor> peers);
};

struct PeerRttPayload {
  std::uint32_t rtt_ms = 0;
  friend bool operator==(const PeerRttPayload&, const PeerRttPayload&) = default;
  void write(storage::json::Writer& w) const;
};

// The last payload of one event that was sent successfully.
template <class Payload>
struct EmitSlot {
  std::mutex mutex;
  std::optional<Payload> last;

  std::optional<Payload> snapshot() {
    std::lock_guard lock(mutex);
    return last;
  }
};

struct LastEmitted {
  EmitSlot<BridgeStatusChangedPayload> bridge_status;
  EmitSlot<PeerRttPayload> peer_rtt;
  EmitSlot<RuntimeMetricsPayload> runtime_metrics;
  EmitSlot<RuntimeCountersPayload> runtime_counters;
  EmitSlot<SystemMetricsPayload> system_metrics;
};

struct PulseCounters {
  std::atomic<std::uint64_t> last_tokens_served{0};
  std::atomic<std::uint64_t> tokens_today{0};
  std::atomic<std::uint32_t> chats_today{0};
  std::array<std::atomic<double>, 3> recent_tps_samples{};  // newest first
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
  RuntimeCountersPayload counters_snapshot() const;
};

// Sends `event` unless the slot already holds an equal payload. The slot's lock is held across the send so
// the stored payload always matches the last one delivered; a failed send leaves the slot as it was, so
// the same payload is tried again next time. Returns true when the event was sent.
template <class Payload>
bool emit_if_changed(state::AppHandle& app, EmitSlot<Payload>& slot, std::string_view event,
                     const Payload& payload) {
  std::lock_guard lock(slot.mutex);
  if (slot.last && *slot.last == payload) return false;
  auto sent = app.emit(event, storage::json::to_compact(payload));
  if (!sent) {
    log::debug("quorva_desktop_lib::runtime", "runtime-pulse emit failed",
               {{"event", event}, {"error", sent.error()}});
    return false;
  }
  slot.last = payload;
  return true;
}

}  // namespace quorva::runtime
