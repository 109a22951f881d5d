#include "ipc/commands/engine.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::engine {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(78, "probe_ollama");
  list.unbuilt(79, "ollama_status");
  list.unbuilt(80, "engine_status", state);
  list.unbuilt(81, "install_ollama");
}

}  // namespace quorva::ipc::commands::engine
