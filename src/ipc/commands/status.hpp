#pragma once
// The Home page's live status: visibility of the status, counters and metrics snapshots, the phone
// round trip and the first-handshake banner.

#include <cstdint>

#include "llm/hardware/system_caps.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/pulse.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::state {
struct WindowCells;
}

namespace quorva::ipc::commands::status {

// The "system_metrics:tick" payload of one probe.
runtime::SystemMetricsPayload metrics_payload(const llm::hardware::SystemCaps& caps);

// Sends "peer_rtt:tick" while the status is shown and the figure differs from the last one sent; answers
// whether it sent.
bool publish_peer_rtt(state::WindowCells& state, runtime::AppHandle* app, std::uint32_t rtt_ms);

// Adds this area's 6 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::status
