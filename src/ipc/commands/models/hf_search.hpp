#pragma once
// The model hub as the Discover page browses it: search, trending, a repository's GGUF files and README, and
// owner avatars kept for the life of the process. Every one answers invalid_input with no traffic while the
// hub switch is off; the hub's own failures reach the page only as backend_unreachable.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models::hf_search {

// Adds hf_search, hf_search_sorted, hf_trending, hf_files, hf_readme and hf_org_avatar.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models::hf_search
