#include "ipc/commands/downloads.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::downloads {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.unbuilt(45, "install_model", app, state, text("repoOrUrl"), opt_text("expectedSha256"),
               opt_boolean("downloadMmproj"));
  list.unbuilt(46, "list_install_queue", state);
  list.unbuilt(47, "cancel_install", state);
  list.unbuilt(48, "cancel_install_by_id", state, text("installId"));
  list.unbuilt(49, "pause_install", state);
  list.unbuilt(50, "resume_install", state, text("installId"));
}

}  // namespace quorva::ipc::commands::downloads
