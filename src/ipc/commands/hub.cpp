#include "ipc/commands/hub.hpp"

#include "ipc/commands/models/hf_search.hpp"

namespace quorva::ipc::commands::hub {

void add_commands(CommandList& list, const CommandServices& services) {
  models::hf_search::add_commands(list, services);
}

}  // namespace quorva::ipc::commands::hub
