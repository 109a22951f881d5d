#include "ipc/commands/status.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::status {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.unbuilt(111, "set_status_visible", state, boolean("visible"));
  list.unbuilt(112, "runtime_counters_snapshot", state);
  list.unbuilt(113, "system_metrics_snapshot", app, state);
  list.unbuilt(114, "publish_peer_rtt", app, state, u32("rttMs"));
  list.unbuilt(115, "take_first_handshake_celebration", state);
  list.unbuilt(116, "mark_chat_started", state);
}

}  // namespace quorva::ipc::commands::status
