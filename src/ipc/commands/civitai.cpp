#include "ipc/commands/civitai.hpp"

#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::civitai {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.unbuilt(63, "civitai_search", state, text("query"), texts("types"), opt_texts("baseModels"),
               opt_text("sort"));
  list.unbuilt(64, "civitai_model", state, u64("modelId"));
  list.unbuilt(65, "civitai_version_by_hash", state, text("sha256"));
  list.unbuilt(66, "install_civitai_model", app, state, u64("versionId"), u64("fileId"));
  list.unbuilt(67, "install_civitai_lora", app, state, u64("versionId"), u64("fileId"));
}

}  // namespace quorva::ipc::commands::civitai
