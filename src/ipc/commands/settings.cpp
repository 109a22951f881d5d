#include "ipc/commands/settings.hpp"

#include "diagnostics/log.hpp"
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

}  // namespace quorva::ipc::commands::settings
