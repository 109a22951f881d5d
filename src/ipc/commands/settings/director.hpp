#pragma once
// The director's settings (stored with the record, announced to the phones) and its status frame.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/json.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings::director {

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

// Adds get_director_settings, set_director_settings and director_status_snapshot.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings::director
