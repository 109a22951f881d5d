#pragma once
// Argument records of the settings commands.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/json.hpp"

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

}  // namespace quorva::ipc::commands::settings
