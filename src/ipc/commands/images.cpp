#include "ipc/commands/images.hpp"

#include "ipc/command_list.hpp"
#include "ipc/commands/image_advanced.hpp"
#include "ipc/commands/images/activation.hpp"
#include "ipc/commands/images/assets.hpp"
#include "ipc/commands/images/defaults.hpp"
#include "ipc/commands/images/listing.hpp"
#include "ipc/commands/images/photomaker.hpp"
#include "ipc/commands/images/status.hpp"

namespace quorva::ipc::commands::images {

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;

  listing::add_commands(list, services);  // 23-26, 30
  status::add_commands(list, services);  // 27-29
  list.unbuilt(31, "install_image_runner", app);
  photomaker::add_commands(list, services);  // 32-34
  list.unbuilt(35, "get_flux_companion_status");
  list.unbuilt(36, "install_flux_companions", app);
  list.unbuilt(37, "cancel_install_flux_companions", text("installId"));
  assets::add_commands(list, services);  // 38-41
  activation::add_commands(list, services);  // 42-43
  defaults::add_commands(list, services);        // 44
  image_advanced::add_commands(list, services);  // 107-110
}

}  // namespace quorva::ipc::commands::images
