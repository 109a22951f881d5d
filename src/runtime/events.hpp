#pragma once
// The run time's status panel events (payloads in runtime/pulse.hpp). They are sent only while the window
// shows the status, and only when the payload changed.

#include "runtime/event_spec.hpp"

namespace quorva::runtime::events {

inline constexpr EventSpec kSystemMetricsTick{
    "system_metrics:tick", Payload::object,
    "free_ram_bytes free_ram_ratio_pct vram_used_mb vram_total_mb vram_free_mb gpu_class headroom"};
// Fed by the phones' token streams.
inline constexpr EventSpec kRuntimeMetricsChanged{"runtime_metrics:changed", Payload::object,
                                                  "tps last_token_at_unix_ms ctx_used ctx_max streaming"};
inline constexpr EventSpec kRuntimeCountersChanged{
    "runtime_counters:changed", Payload::object,
    "last_tokens_served last_stream_ended_at_unix_s chats_today tokens_today recent_tps_samples"};

}  // namespace quorva::runtime::events
