#pragma once
// Language, phone attestation, the GPU memory swap mode and the window's two general flags.

#include <expected>
#include <string_view>

#include "ipc/types.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings::general {

// A locale as the settings keep it: 1 to 16 ASCII letters, '-' or '_'. invalid_input otherwise.
std::expected<void, IpcError> check_locale(std::string_view locale);

// Stores the window's two general flags in memory only (AppState.minimize_to_tray and confirm_on_quit); the
// tray and the close handling read them. Never fails.
std::expected<void, IpcError> set_general_settings(state::AppState& state, bool minimize_to_tray,
                                                   bool confirm_on_quit);

// Adds get_locale, set_locale, get/set_require_attested_clients, get/set_vram_swap_mode and
// set_general_settings.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings::general
