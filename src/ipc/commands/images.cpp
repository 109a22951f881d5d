#include "ipc/commands/images.hpp"

#include "image/events.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands/image_advanced.hpp"
#include "ipc/commands/images/activation.hpp"
#include "ipc/commands/images/assets.hpp"
#include "ipc/commands/images/companions.hpp"
#include "ipc/commands/images/defaults.hpp"
#include "ipc/commands/images/listing.hpp"
#include "ipc/commands/images/photomaker.hpp"
#include "ipc/commands/images/runner.hpp"
#include "ipc/commands/images/status.hpp"

namespace quorva::ipc::commands::images {

void add_commands(CommandList& list, const CommandServices& services) {
  listing::add_commands(list, services);  // 23-26, 30
  status::add_commands(list, services);  // 27-28
  runner::add_commands(list, services);  // 29, 31
  photomaker::add_commands(list, services);  // 32-34
  companions::add_commands(list);  // 35-37
  assets::add_commands(list, services);  // 38-41
  activation::add_commands(list, services);  // 42-43
  defaults::add_commands(list, services);        // 44
  image_advanced::add_commands(list, services);  // 107-110

  namespace events = image::events;
  for (bool lora : {false, true})
    for (auto step : {events::InstallStep::progress, events::InstallStep::done, events::InstallStep::failed,
                      events::InstallStep::paused})
      list.event(events::asset_install(lora, step));
  list.event(events::kFluxCompanionsInstallProgress);
  list.event(events::kFluxCompanionsInstallDone);
  list.event(events::kFluxCompanionsInstallFailed);
  list.event(events::kPhotomakerInstallProgress);
  list.event(events::kPhotomakerInstallDone);
  list.event(events::kPhotomakerInstallFailed);
  list.event(events::kRunnerInstallDone);
  list.event(events::kModelWarmProgress);
  list.event(events::kModelWarmFailed);
  list.event(events::kActiveImageModelChanged);
  list.event(events::kActiveLorasChanged);
}

}  // namespace quorva::ipc::commands::images
