/*
 * Reads and replaces the whole settings record for the page. A save first checks the bind address,
 * then, inside update_settings_checked, compares the new record with the live one, checks the keys
 * that differ and swaps it in. What was found there drives the rest in a fixed order: toggle logs,
 * the live image-model cell and attestation flag, the answer to a failed save, the bridge stop and
 * the login entry.
 */
#include "ipc/commands/settings/record.hpp"

#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/autostart.hpp"
#include "ipc/commands/models/dirs.hpp"
#include "ipc/commands/settings.hpp"
#include "ipc/commands/settings/folders.hpp"
#include "ipc/commands/settings/general.hpp"
#include "network/addr.hpp"
#include "network/bridge_service.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings::record {
namespace {
namespace asio = boost::asio;
using state::SettingsVerdict;

// An absent id passes, so clearing the active model is allowed; a present one must satisfy
// check_text within kMaxIdBytes.
std::expected<void, IpcError> check_id(const std::optional<std::string>& id) {
  if (!id) return {};
  if (auto ok = check_text(*id, kMaxIdBytes); !ok) return std::unexpected(ok.error());
  return {};
}

// The dedicated checks, applied to each key the new record changes.
std::expected<void, IpcError> check_changed_keys(const config::DesktopSettings& now, const config::DesktopSettings& next) {
  // A key left as it was is not checked again, so an old stored value that would fail today does
  // not block saving another key.
  if (next.locale != now.locale)
    if (auto ok = general::check_locale(next.locale); !ok) return ok;
  if (next.model_dirs != now.model_dirs) {
    // Changing the list to an empty one is refused here, before the directories themselves are
    // looked at.
    if (next.model_dirs.empty()) return std::unexpected(IpcError::Kind::invalid_input);
    if (auto ok = models::dirs::validate_model_dirs(next.model_dirs); !ok) return ok;
  }
  for (auto kind : folders::kKinds) {
    // folder_of works on copies, so neither record can be altered through what it returns.
    auto before = now.download_paths;
    auto after = next.download_paths;
    if (folders::folder_of(after, kind) != folders::folder_of(before, kind))
      if (auto ok = folders::check_download_path(folders::folder_of(after, kind)); !ok) return ok;
  }
  if (next.active_llm_model_id != now.active_llm_model_id)
    if (auto ok = check_id(next.active_llm_model_id); !ok) return ok;
  if (next.active_image_model_id != now.active_image_model_id)
    if (auto ok = check_id(next.active_image_model_id); !ok) return ok;
  return {};
}

asio::awaitable<Outcome> get_settings(std::shared_ptr<state::AppState> s) {
  // The snapshot is taken first and turned into text afterwards; a record that cannot be written
  // as text answers io_error.
  auto text = config::to_compact_text(co_await settings_snapshot(*s));
  if (!text) co_return std::unexpected(IpcError::Kind::io_error);
  co_return std::move(*text);
}

// What save_settings found when it replaced the record.
struct Replaced {
  bool stop_bridge = false;
  config::DesktopSettings before;
};

asio::awaitable<Outcome> save_settings(std::shared_ptr<state::AppState> s, config::DesktopSettings next) {
  // An absent or empty address skips the check and is stored as it came.
  if (next.bridge_bind_address && !next.bridge_bind_address->empty()) {
    if (!network::addr::validate_bind_address(*next.bridge_bind_address))
      co_return std::unexpected(IpcError::Kind::invalid_input);
    // Kept as the address itself: the bridge binds exactly what is stored.
    next.bridge_bind_address = std::string(diagnostics::text::trim(*next.bridge_bind_address));
  }
  // Lives outside the callback because the steps after the update need the old record and the
  // bridge decision.
  Replaced found;
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& live) -> std::expected<SettingsVerdict, IpcError> {
        if (auto ok = check_changed_keys(live, next); !ok) return std::unexpected(ok.error());
        // Both findings must be taken before live is overwritten, or old and new would compare
        // equal. For example, a port going from 8080 to 8081 with the same address gives
        // stop_bridge true.
        found.before = live;
        found.stop_bridge =
            live.bridge_bind_address != next.bridge_bind_address || live.backend_port != next.backend_port;
        // Copied, not moved: next is still read below for the logs, the cells and autostart.
        live = next;
        return SettingsVerdict::changed;
      });
  // A rejected key ends here with nothing replaced. An io_error goes on, because the record in
  // memory has already changed and only the save failed.
  if (!updated && updated.error().kind() != IpcError::Kind::io_error) co_return std::unexpected(updated.error());

  // The record was replaced (saved or not): the logs and the two live cells follow it.
  if (found.before.hf_api_enabled != next.hf_api_enabled)
    log::info(kLogTarget, "settings: hf_api_enabled toggled (gates HF search / tree / download)",
              {{"enabled", next.hf_api_enabled}});
  if (found.before.civitai_api_enabled != next.civitai_api_enabled)
    log::info(kLogTarget, "settings: civitai_api_enabled toggled (gates Civitai search / sidecar / lora-meta)",
              {{"enabled", next.civitai_api_enabled}});
  if (found.before.require_attested_clients != next.require_attested_clients)
    log::info(kLogTarget, "settings: require_attested_clients toggled (T-SEC-06 paranoid mode)",
              {{"enabled", next.require_attested_clients}});
  {
    // The block ends the write guard's life before the later awaits, so the cell is not held while
    // the bridge stops.
    auto cell = co_await s->active_image_model_id->write();
    *cell = next.active_image_model_id;
  }
  // Memory keeps a change whose save failed, so the mirrored flag follows it too.
  s->require_attested_clients->store(next.require_attested_clients);
  // A failed save is reported only now, after the cells have followed memory; the bridge and the
  // login entry are left as they were.
  if (!updated) co_return std::unexpected(updated.error());

  // The bridge is only stopped here, not started again, and a state without a bridge skips this.
  if (found.stop_bridge && s->bridge) co_await s->bridge->stop();
  const bool autostart = next.autostart;
  // Runs on each successful save, even with the flag unchanged, and on the blocking pool so that
  // it does not hold up the coroutine's thread.
  auto synced = co_await runtime::blocking([autostart] { return autostart::sync(autostart); });
  if (!synced) {
    log::warn(kLogTarget, "settings: autostart entry not updated", {{"error", synced.error().text()}});
    // The record is already saved at this point, so this io_error does not mean that the settings
    // were lost.
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  co_return "null";
}

// Null when the settings file read whole at start; the page asks once it is up, so an early start loses
// nothing.
asio::awaitable<Outcome> get_settings_notice(std::shared_ptr<state::WindowCells> s) {
  // Read without being cleared, so asking again gives the same notice.
  const auto& notice = *s->settings_notice;
  if (!notice) co_return "null";
  storage::json::Writer w;
  notice->write(w);
  co_return w.take();
}

}  // namespace

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.task(4, "get_settings", get_settings, state);
  list.task(5, "save_settings", save_settings, state,
            arg::record<config::DesktopSettings>("settings", "struct DesktopSettings"));
  // Works on the window cells, unlike the other two commands, which take the AppState.
  list.task(117, "get_settings_notice", get_settings_notice, Cells<state::WindowCells>{});
}

}  // namespace quorva::ipc::commands::settings::record
