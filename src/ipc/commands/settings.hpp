#pragma once
// The Settings page's commands: the settings record, language, phone attestation, GPU memory swap mode,
// download folders, the global sampling and launch settings, a model's context length, the director and
// the two general flags of the window; and their argument records.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ipc/types.hpp"
#include "llm/runtime_overrides.hpp"
#include "storage/json.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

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

// The answer of get_ctx_length and set_ctx_length.
struct CtxLengthDto {
  std::string model_id;
  std::uint32_t ctx_length = 0;
  std::uint64_t ram_estimate_bytes = 0;

  friend bool operator==(const CtxLengthDto&, const CtxLengthDto&) = default;

  // {"model_id", "ctx_length", "ram_estimate_bytes"}
  void write(storage::json::Writer& w) const;
};

// Whether replacing the launch overrides `before` by `after` touches the server's command line: they differ
// in any field (texts as they stand) and one of them holds a launch-relevant field.
bool reload_required(const llm::RuntimeOverrides& before, const llm::RuntimeOverrides& after);

// Stores the window's two general flags in memory only (AppState.minimize_to_tray and confirm_on_quit); the
// tray and the close handling read them. Never fails.
std::expected<void, IpcError> set_general_settings(state::AppState& state, bool minimize_to_tray,
                                                   bool confirm_on_quit);

// A write probe in `dir`: a new file named ".quorva-write-probe" (that name taken: a unique name with that
// prefix) created without following a link, then deleted. Only what it created is deleted. io_error when
// nothing can be created there (not writable, not a folder).
std::expected<void, IpcError> probe_writable(const std::filesystem::path& dir);

// Adds this area's 21 commands to the table (the global sampling, launch and context-length ones included).
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings
