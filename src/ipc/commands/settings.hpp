#pragma once
// Argument records of the settings commands.

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/types.hpp"
#include "storage/json.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::settings {

// The director settings as the window sends them; "mode" is free text here ("manual" means manual, any
// other text auto).
struct DirectorSettingsDto {
  std::optional<std::string> director_model_id;
  std::optional<std::uint32_t> max_personas_override;
  std::string mode = "auto";

  friend bool operator==(const DirectorSettingsDto&, const DirectorSettingsDto&) = default;

  static storage::json::Result<DirectorSettingsDto> read(const storage::json::Reader& rd,
                                                         const storage::json::Node& node);
};

// Stores the window's two general flags in memory only (AppState.minimize_to_tray and confirm_on_quit); the
// tray and the close handling read them. Never fails.
std::expected<void, IpcError> set_general_settings(state::AppState& state, bool minimize_to_tray,
                                                   bool confirm_on_quit);

}  // namespace quorva::ipc::commands::settings
