#include "ipc/commands/models/dirs.hpp"

#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models.hpp"
#include "llm/server/sidecar.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models::dirs {
namespace {
namespace asio = boost::asio;
using state::SettingsVerdict;

bool listed(const std::vector<std::filesystem::path>& list, const std::filesystem::path& dir) {
  for (const auto& entry : list)
    if (llm::server::sidecar::same_path(entry, dir)) return true;
  return false;
}

std::string dirs_json(const std::vector<std::filesystem::path>& dirs) {
  storage::json::Writer w;
  w.begin_array();
  for (const auto& d : dirs) w.string(diagnostics::text::lossy(d.native()));
  w.end_array();
  return w.take();
}

Outcome done(const std::expected<std::optional<config::DesktopSettings>, IpcError>& updated) {
  if (!updated) return std::unexpected(updated.error());
  return "null";
}

}  // namespace

std::expected<void, IpcError> validate_model_dirs(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const auto text = diagnostics::text::lossy(dir.native());
    if (auto ok = check_text(text, kMaxPathBytes); !ok) return std::unexpected(ok.error());
  }
  return {};
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.task(17, "get_model_dirs", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    co_return dirs_json((co_await settings_snapshot(*s)).model_dirs);
  }, state);

  list.task(18, "set_model_dirs",
            [](std::shared_ptr<state::AppState> s, std::vector<std::filesystem::path> dirs) -> asio::awaitable<Outcome> {
              if (dirs.empty()) co_return std::unexpected(IpcError::Kind::invalid_input);
              if (auto ok = validate_model_dirs(dirs); !ok) co_return std::unexpected(ok.error());
              co_return done(co_await state::update_settings_checked(
                  *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
                    st.model_dirs = dirs;
                    return SettingsVerdict::changed;
                  }));
            },
            state, paths("dirs"));

  list.task(19, "add_model_dir",
            [](std::shared_ptr<state::AppState> s, std::filesystem::path dir) -> asio::awaitable<Outcome> {
              if (auto ok = validate_model_dirs({dir}); !ok) co_return std::unexpected(ok.error());
              co_return done(co_await state::update_settings_checked(
                  *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
                    if (listed(st.model_dirs, dir)) return SettingsVerdict::unchanged;
                    st.model_dirs.push_back(dir);
                    return SettingsVerdict::changed;
                  }));
            },
            state, path("dir"));

  list.task(20, "remove_model_dir",
            [](std::shared_ptr<state::AppState> s, std::filesystem::path dir) -> asio::awaitable<Outcome> {
              co_return done(co_await state::update_settings_checked(
                  *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
                    if (st.model_dirs.size() < 2) return std::unexpected(IpcError::Kind::invalid_input);
                    std::erase_if(st.model_dirs, [&](const auto& e) { return llm::server::sidecar::same_path(e, dir); });
                    // Duplicates of the one folder would leave nothing to scan.
                    if (st.model_dirs.empty()) return std::unexpected(IpcError::Kind::invalid_input);
                    return SettingsVerdict::changed;
                  }));
            },
            state, path("dir"));

  list.task(21, "refresh_models",
            [](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
              co_await emit_model_list(std::move(a), std::move(s));
              co_return "null";
            },
            app, state);
}

}  // namespace quorva::ipc::commands::models::dirs
