#include "ipc/commands/diagnostics.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::diagnostics {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(82, "disk_space");
  list.unbuilt(87, "preflight_report");
  list.unbuilt(88, "get_redacted_diagnostics");
  list.unbuilt(89, "get_full_diagnostics", state, opt_text("theme"), opt_text("locale"));
}

}  // namespace quorva::ipc::commands::diagnostics
