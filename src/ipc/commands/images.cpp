#include "ipc/commands/images.hpp"

#include "config/image_lora_binding.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands/image_advanced.hpp"
#include "ipc/commands/images/assets.hpp"
#include "ipc/commands/images/defaults.hpp"
#include "ipc/commands/images/listing.hpp"
#include "ipc/commands/images/photomaker.hpp"

namespace quorva::ipc::commands::images {

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  listing::add_commands(list, services);  // 23-26, 30
  list.unbuilt(27, "image_backend_status", state);
  list.unbuilt(28, "image_backend_capabilities", state);
  list.unbuilt(29, "image_runner_status");
  list.unbuilt(31, "install_image_runner", app);
  photomaker::add_commands(list, services);  // 32-34
  list.unbuilt(35, "get_flux_companion_status");
  list.unbuilt(36, "install_flux_companions", app);
  list.unbuilt(37, "cancel_install_flux_companions", text("installId"));
  assets::add_commands(list, services);  // 38-41
  list.unbuilt(42, "set_active_image_model", state, opt_text("modelId"));
  list.unbuilt(43, "set_active_loras", state,
               records<config::ImageLoraBinding>("loras", "ImageLoraBinding[]"));
  defaults::add_commands(list, services);        // 44
  image_advanced::add_commands(list, services);  // 107-110
}

}  // namespace quorva::ipc::commands::images
