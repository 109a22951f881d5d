#pragma once
// The settings record as a whole: get_settings, and save_settings with the checks of each key it changes,
// the live cells and logs that follow the record, the bridge stop on a new address or port and the
// start-at-login entry.

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings::record {

// Adds get_settings and save_settings.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings::record
