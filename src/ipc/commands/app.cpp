/*
 * Registers the version query and the confirmed quit as sync commands, answered on the calling
 * thread.
 */
#include "ipc/commands/app.hpp"

#include "diagnostics/build_info.hpp"
#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::app {

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;

  list.sync(1, "app_version", []() -> Outcome {
    storage::json::Writer w;
    w.string(diagnostics::kVersion);
    return w.take();
  });
  // The quit hook is captured by copy; without one the command still answers null.
  list.sync(103, "confirmed_quit", [quit = services.shell.quit]() -> Outcome {
    if (quit) quit();
    return "null";
  });
}

}  // namespace quorva::ipc::commands::app
