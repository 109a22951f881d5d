#include "ipc/commands/settings.hpp"

#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings {
namespace {
namespace json = storage::json;
constexpr std::string_view kFields[] = {"director_model_id", "max_personas_override", "mode"};
constexpr json::StructSpec kSpec{"DirectorSettingsDto", kFields, 3, 0};
}  // namespace

json::Result<DirectorSettingsDto> DirectorSettingsDto::read(const json::Reader& rd, const json::Node& node) {
  DirectorSettingsDto d;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(d.director_model_id, rd.opt_string(n));
      case 1: return json::assign(d.max_personas_override, rd.opt_integer<std::uint32_t>(n));
      default: return json::assign(d.mode, rd.string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return d;
}

std::expected<void, IpcError> set_general_settings(state::AppState& state, bool minimize_to_tray,
                                                   bool confirm_on_quit) {
  state.minimize_to_tray->store(minimize_to_tray);
  state.confirm_on_quit->store(confirm_on_quit);
  log::debug("quorva_desktop_lib::ipc::commands::settings", "general settings synced",
             {{"minimize_to_tray", minimize_to_tray}, {"confirm_on_quit", confirm_on_quit}});
  return {};
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.unbuilt(2, "get_locale", state);
  list.unbuilt(3, "set_locale", state, text("locale"));
  list.unbuilt(4, "get_settings", state);
  list.unbuilt(5, "save_settings", state, record<config::DesktopSettings>("settings", "struct DesktopSettings"));
  list.unbuilt(6, "get_require_attested_clients", state);
  list.unbuilt(7, "set_require_attested_clients", state, boolean("enabled"));
  list.unbuilt(8, "get_vram_swap_mode", state);
  list.unbuilt(9, "set_vram_swap_mode", state, text("mode"));
  list.unbuilt(90, "get_download_paths", state);
  list.unbuilt(91, "set_download_path", App{}, state, text("kind"), text("path"));
  list.unbuilt(92, "pick_download_folder", state, text("kind"));
  list.unbuilt(99, "get_director_settings", state);
  list.unbuilt(100, "set_director_settings", state,
               record<DirectorSettingsDto>("settings", "struct DirectorSettingsDto"));
  list.unbuilt(101, "director_status_snapshot", state);
  list.sync(102, "set_general_settings",
            [](const std::shared_ptr<state::AppState>& s, bool minimize_to_tray, bool confirm_on_quit) -> Outcome {
              auto done = set_general_settings(*s, minimize_to_tray, confirm_on_quit);
              if (!done) return std::unexpected(done.error());
              return "null";
            },
            state, boolean("minimizeToTray"), boolean("confirmOnQuit"));
}

}  // namespace quorva::ipc::commands::settings
