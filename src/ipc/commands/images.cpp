#include "ipc/commands/images.hpp"

#include "config/image_lora_binding.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands/images/companions.hpp"

namespace quorva::ipc::commands::images {

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.unbuilt(23, "list_image_models");
  list.unbuilt(24, "list_image_models_fit", state);
  list.unbuilt(25, "list_image_loras");
  list.unbuilt(26, "get_lora_sidecar", text("loraId"));
  list.unbuilt(27, "image_backend_status", state);
  list.unbuilt(28, "image_backend_capabilities", state);
  list.unbuilt(29, "image_runner_status");
  list.unbuilt(30, "list_curated_image_models");
  list.unbuilt(32, "photomaker_status", state);
  list.unbuilt(33, "install_photomaker_v1", app);
  list.unbuilt(34, "uninstall_photomaker_v1");
  companions::add_commands(list);
  list.unbuilt(38, "install_image_model", app, state, text("assetRef"));
  list.unbuilt(39, "install_lora", app, state, text("assetRef"));
  list.unbuilt(40, "delete_image_model", text("modelId"));
  list.unbuilt(41, "delete_lora", text("loraId"));
  list.unbuilt(42, "set_active_image_model", state, opt_text("modelId"));
  list.unbuilt(43, "set_active_loras", state,
               records<config::ImageLoraBinding>("loras", "ImageLoraBinding[]"));
  list.unbuilt(44, "set_image_model_defaults", text("modelId"),
               opt_shaped("defaults", "struct ImageGenerationDefaults"));
  list.unbuilt(107, "get_image_model_overrides", text("modelId"));
  list.unbuilt(108, "set_image_model_overrides", app, state, text("modelId"),
               shaped("overrides", "struct ImageModelOverrides"));
  list.unbuilt(109, "list_compatible_loras", text("baseId"));
  list.unbuilt(110, "list_compatible_vaes", text("baseId"));
}

}  // namespace quorva::ipc::commands::images
