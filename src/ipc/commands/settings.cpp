#include "ipc/commands/settings.hpp"

#include "config/settings.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/settings/director.hpp"
#include "ipc/commands/settings/folders.hpp"
#include "ipc/commands/settings/general.hpp"
#include "ipc/commands/settings/generation.hpp"
#include "ipc/commands/settings/record.hpp"
#include "llm/server/sidecar.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings {

boost::asio::awaitable<std::optional<std::filesystem::path>> resolve_model(state::AppState& s, const std::string& id) {
  namespace sidecar = llm::server::sidecar;
  const auto settings = co_await settings_snapshot(s);
  co_return co_await runtime::blocking(
      [&] { return sidecar::resolve_model_path(sidecar::ModelPlaces::of(settings), id); });
}

void add_commands(CommandList& list, const CommandServices& services) {
  general::add_commands(list, services);     // 2-3, 6-9, 102
  record::add_commands(list, services);      // 4-5, 117
  folders::add_commands(list, services);     // 90-92
  generation::add_commands(list, services);  // 93-98
  director::add_commands(list, services);    // 99-101

  // A model's context length and the director, sent as the phones see them.
  list.event(network::events::kCtxLengthChanged);
  list.event(network::events::kDirectorStatusChanged);
}

}  // namespace quorva::ipc::commands::settings
