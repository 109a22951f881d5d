#include "ipc/commands/hub.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::hub {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(57, "hf_search", state, text("query"), u32("limit"));
  list.unbuilt(58, "hf_search_sorted", state, text("query"), u32("limit"), text("sort"));
  list.unbuilt(59, "hf_trending", state, u32("limit"), text("sort"));
  list.unbuilt(60, "hf_files", state, text("repo"));
  list.unbuilt(61, "hf_readme", state, text("repo"));
  list.unbuilt(62, "hf_org_avatar", state, text("slug"));
}

}  // namespace quorva::ipc::commands::hub
