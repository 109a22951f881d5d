/*
 * Serves the live status commands of the window, mostly through the shared runtime_pulse. One
 * command sets the visibility flag, and publish_peer_rtt reads it before it sends anything. The
 * metrics snapshot probes the hardware, builds one payload and uses it both as an event and as the
 * answer. Repeats are held back by comparing with the last value sent, which is kept in the window
 * cells.
 */
#include "ipc/commands/status.hpp"

#include "ipc/command_list.hpp"
#include "llm/hardware/host_metrics.hpp"
#include "llm/hardware/probe.hpp"
#include "network/bridge_status_events.hpp"
#include "network/events.hpp"
#include "runtime/emit_slot.hpp"
#include "runtime/events.hpp"
#include "runtime/system_metrics.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::status {
namespace {
namespace asio = boost::asio;


}  // namespace

runtime::SystemMetricsPayload metrics_payload(const llm::hardware::SystemCaps& caps) {
  return runtime::system_metrics::build_sample(llm::hardware::to_host_probe(caps));
}

bool publish_peer_rtt(state::WindowCells& state, runtime::AppHandle* app, std::uint32_t rtt_ms) {
  // Returning before emit_if_changed leaves the last sent figure alone. If 40 was sent and 55
  // arrives while hidden, a 55 published after the status is shown again still differs from 40 and
  // goes out.
  if (!state.runtime_pulse->status_visible->load()) return false;
  // Without an app handle there is nowhere to send, which counts as not sent.
  if (!app) return false;
  return runtime::emit_if_changed(*app, state.bridge_last_emitted->peer_rtt, network::events::kPeerRttTick,
                                  network::PeerRttPayload{rtt_ms});
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const Cells<state::WindowCells> window;

  list.task(111, "set_status_visible",
            [](std::shared_ptr<state::WindowCells> s, bool visible) -> asio::awaitable<Outcome> {
              s->runtime_pulse->status_visible->store(visible);
              // Each answer must be one JSON value, so a command without a result answers the text
              // null.
              co_return "null";
            },
            window, boolean("visible"));
  list.task(112, "runtime_counters_snapshot", [](std::shared_ptr<state::WindowCells> s) -> asio::awaitable<Outcome> {
    co_return storage::json::to_compact(s->runtime_pulse->counters_snapshot());
  }, window);
  list.task(113, "system_metrics_snapshot",
            [endpoints = services.llm_endpoints](std::shared_ptr<runtime::AppHandle> a,
                                                 std::shared_ptr<state::WindowCells> s) -> asio::awaitable<Outcome> {
              // Each call runs a new probe and waits for it; no earlier sample is reused.
              const auto caps = co_await llm::hardware::probe(endpoints);
              const auto payload = metrics_payload(caps);
              // Exact comparison here: the window asked for the figures, so only an identical repeat is held back.
              if (a)
                runtime::emit_if_changed(*a, s->runtime_pulse->last_emitted->system_metrics,
                                         runtime::events::kSystemMetricsTick, payload);
              // The figures are the answer too: a window loaded again gets no tick for figures already sent.
              co_return storage::json::to_compact(payload);
            },
            app, window);
  list.task(114, "publish_peer_rtt",
            [](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::WindowCells> s,
               std::uint32_t rtt_ms) -> asio::awaitable<Outcome> {
              // Whether the tick was sent is dropped on purpose of the answer: the page gets null
              // either way.
              publish_peer_rtt(*s, a.get(), rtt_ms);
              co_return "null";
            },
            app, window, u32("rttMs"));
  list.task(115, "take_first_handshake_celebration",
            [](std::shared_ptr<state::WindowCells> s) -> asio::awaitable<Outcome> {
              // The bare words are already valid JSON booleans, so no writer is needed.
              co_return s->runtime_pulse->take_first_handshake_celebration() ? "true" : "false";
            },
            window);
  list.task(116, "mark_chat_started", [](std::shared_ptr<state::WindowCells> s) -> asio::awaitable<Outcome> {
    s->runtime_pulse->counters->add_chat();
    co_return "null";
  }, window);

  // Declares the events to the table; registering them sends nothing. The code here emits the
  // system metrics and the peer round trip.
  list.event(runtime::events::kSystemMetricsTick);
  list.event(runtime::events::kRuntimeMetricsChanged);
  list.event(runtime::events::kRuntimeCountersChanged);
  list.event(network::events::kPeerRttTick);
}

}  // namespace quorva::ipc::commands::status
