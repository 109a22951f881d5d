#include "ipc/commands/settings/general.hpp"

#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/settings.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings::general {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
using state::SettingsVerdict;

constexpr std::size_t kMaxLocaleBytes = 16;

std::optional<config::vram_swap::VramSwapMode> parse_swap_mode(std::string_view text) {
  using config::vram_swap::VramSwapMode;
  for (auto mode : {VramSwapMode::auto_, VramSwapMode::force_coexist, VramSwapMode::force_swap})
    if (config::vram_swap::to_string(mode) == text) return mode;
  return std::nullopt;
}

asio::awaitable<Outcome> get_locale(std::shared_ptr<state::AppState> s) {
  json::Writer w;
  w.string((co_await settings_snapshot(*s)).locale);
  co_return w.take();
}

asio::awaitable<Outcome> set_locale(std::shared_ptr<state::AppState> s, std::string locale) {
  if (auto ok = check_locale(locale); !ok) co_return std::unexpected(ok.error());
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        st.locale = locale;
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  co_return "null";
}

asio::awaitable<Outcome> get_require_attested_clients(std::shared_ptr<state::AppState> s) {
  co_return s->require_attested_clients->load() ? "true" : "false";
}

asio::awaitable<Outcome> set_require_attested_clients(std::shared_ptr<state::AppState> s, bool enabled) {
  if (s->require_attested_clients->load() != enabled)
    log::info(kLogTarget, "settings: require_attested_clients toggled (T-SEC-06 paranoid mode)",
              {{"enabled", enabled}});
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        st.require_attested_clients = enabled;
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  co_return "null";
}

asio::awaitable<Outcome> get_vram_swap_mode(std::shared_ptr<state::AppState> s) {
  json::Writer w;
  w.begin_object().key("mode");
  config::vram_swap::write(w, (co_await settings_snapshot(*s)).vram_auto_swap_mode);
  w.end_object();
  co_return w.take();
}

asio::awaitable<Outcome> set_vram_swap_mode(std::shared_ptr<state::AppState> s, std::string text) {
  const auto mode = parse_swap_mode(text);
  if (!mode) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        if (st.vram_auto_swap_mode == *mode) return SettingsVerdict::unchanged;
        st.vram_auto_swap_mode = *mode;
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  if (*updated)
    log::info(kLogTarget, "settings: vram_auto_swap_mode toggled (gates LLM suspend around image gen)",
              {{"mode", std::string(config::vram_swap::to_string(*mode))}});
  co_return "null";
}

}  // namespace

std::expected<void, IpcError> check_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > kMaxLocaleBytes) return std::unexpected(IpcError::Kind::invalid_input);
  for (char c : locale) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && c != '-' && c != '_') return std::unexpected(IpcError::Kind::invalid_input);
  }
  return {};
}

std::expected<void, IpcError> set_general_settings(state::AppState& state, bool minimize_to_tray,
                                                   bool confirm_on_quit) {
  state.minimize_to_tray->store(minimize_to_tray);
  state.confirm_on_quit->store(confirm_on_quit);
  log::debug(kLogTarget, "general settings synced",
             {{"minimize_to_tray", minimize_to_tray}, {"confirm_on_quit", confirm_on_quit}});
  return {};
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.task(2, "get_locale", get_locale, state);
  list.task(3, "set_locale", set_locale, state, text("locale"));
  list.task(6, "get_require_attested_clients", get_require_attested_clients, state);
  list.task(7, "set_require_attested_clients", set_require_attested_clients, state, boolean("enabled"));
  list.task(8, "get_vram_swap_mode", get_vram_swap_mode, state);
  list.task(9, "set_vram_swap_mode", set_vram_swap_mode, state, text("mode"));
  list.sync(102, "set_general_settings",
            [](const std::shared_ptr<state::AppState>& s, bool minimize_to_tray, bool confirm_on_quit) -> Outcome {
              auto done = set_general_settings(*s, minimize_to_tray, confirm_on_quit);
              if (!done) return std::unexpected(done.error());
              return "null";
            },
            state, boolean("minimizeToTray"), boolean("confirmOnQuit"));
}

}  // namespace quorva::ipc::commands::settings::general
