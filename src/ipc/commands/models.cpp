#include "ipc/commands/models.hpp"

#include "ipc/command_list.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"

namespace quorva::ipc::commands::models {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.unbuilt(17, "get_model_dirs", state);
  list.unbuilt(18, "set_model_dirs", state, paths("dirs"));
  list.unbuilt(19, "add_model_dir", state, path("dir"));
  list.unbuilt(20, "remove_model_dir", state, path("dir"));
  list.unbuilt(21, "refresh_models", app, state);
  list.unbuilt(22, "list_models", state);
  list.unbuilt(51, "remove_model", app, state, text("id"));
  list.unbuilt(52, "rename_model", app, state, text("id"), text("label"));
  list.unbuilt(53, "set_active_model", app, state, text("id"));
  list.unbuilt(54, "download_mmproj_for_installed", app, state, text("modelId"));
  list.unbuilt(55, "warm_llm", app, state, text("modelId"));
  list.unbuilt(56, "unload_active_model", app, state, text("kind"));
  list.unbuilt(93, "get_active_sampling", state);
  list.unbuilt(94, "set_active_sampling", state,
               opt_record<llm::SamplingConfig>("sampling", "struct SamplingConfig"));
  list.unbuilt(95, "get_active_runtime", state);
  list.unbuilt(96, "set_active_runtime", state,
               record<llm::RuntimeOverrides>("runtime", "struct RuntimeOverrides"));
  list.unbuilt(97, "get_ctx_length", text("modelId"));
  list.unbuilt(98, "set_ctx_length", state, text("modelId"), u32("ctxLength"));
  list.unbuilt(104, "get_model_overrides", text("modelId"));
  list.unbuilt(105, "set_model_overrides", state, text("modelId"),
               shaped("overrides", "struct ModelOverrides"));
  list.unbuilt(106, "estimate_llm_vram", text("modelId"), shaped("overrides", "struct ModelOverrides"));
}

}  // namespace quorva::ipc::commands::models
