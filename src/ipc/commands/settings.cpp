#include "ipc/commands/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/settings.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/text.hpp"
#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/autostart.hpp"
#include "ipc/commands/models.hpp"
#include "ipc/commands/models/dirs.hpp"
#include "llm/server/sidecar.hpp"
#include "network/addr.hpp"
#include "network/bridge_service.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
using state::SettingsVerdict;

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::settings";
constexpr std::string_view kFields[] = {"director_model_id", "max_personas_override", "mode"};
constexpr json::StructSpec kSpec{"DirectorSettingsDto", kFields, 3, 0};
constexpr std::size_t kMaxLocaleBytes = 16;
constexpr std::size_t kMaxIdBytes = 512;
constexpr std::string_view kProbeName = ".quorva-write-probe";

using Updated = std::expected<std::optional<config::DesktopSettings>, IpcError>;

Outcome done(const Updated& updated) {
  if (!updated) return std::unexpected(updated.error());
  return "null";
}

std::expected<void, IpcError> check_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > kMaxLocaleBytes) return std::unexpected(IpcError::Kind::invalid_input);
  for (char c : locale) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && c != '-' && c != '_') return std::unexpected(IpcError::Kind::invalid_input);
  }
  return {};
}

std::optional<config::vram_swap::VramSwapMode> parse_swap_mode(std::string_view text) {
  using config::vram_swap::VramSwapMode;
  for (auto mode : {VramSwapMode::auto_, VramSwapMode::force_coexist, VramSwapMode::force_swap})
    if (config::vram_swap::to_string(mode) == text) return mode;
  return std::nullopt;
}

enum class Kind { llm, image, lora };

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "llm") return Kind::llm;
  if (text == "image") return Kind::image;
  if (text == "lora") return Kind::lora;
  return std::nullopt;
}

std::filesystem::path& folder_of(config::DownloadPaths& paths, Kind kind) {
  switch (kind) {
    case Kind::llm: return paths.llm;
    case Kind::image: return paths.image;
    case Kind::lora: return paths.lora;
  }
  return paths.llm;
}

// The text and form a download folder must have before anything on disk is touched.
std::expected<void, IpcError> check_download_path(const std::filesystem::path& path) {
  if (auto ok = check_text(path.native(), models::dirs::kMaxPathBytes); !ok) return std::unexpected(ok.error());
  if (!path.is_absolute()) return std::unexpected(IpcError::Kind::invalid_input);
  return {};
}

std::expected<void, IpcError> check_id(const std::optional<std::string>& id) {
  if (!id) return {};
  if (auto ok = check_text(*id, kMaxIdBytes); !ok) return std::unexpected(ok.error());
  return {};
}

// The dedicated checks, applied to each key the new record changes.
std::expected<void, IpcError> check_changed_keys(const config::DesktopSettings& now, const config::DesktopSettings& next) {
  if (next.locale != now.locale)
    if (auto ok = check_locale(next.locale); !ok) return ok;
  if (next.model_dirs != now.model_dirs) {
    if (next.model_dirs.empty()) return std::unexpected(IpcError::Kind::invalid_input);
    if (auto ok = models::dirs::validate_model_dirs(next.model_dirs); !ok) return ok;
  }
  for (auto kind : {Kind::llm, Kind::image, Kind::lora}) {
    auto before = now.download_paths;
    auto after = next.download_paths;
    if (folder_of(after, kind) != folder_of(before, kind))
      if (auto ok = check_download_path(folder_of(after, kind)); !ok) return ok;
  }
  if (next.active_llm_model_id != now.active_llm_model_id)
    if (auto ok = check_id(next.active_llm_model_id); !ok) return ok;
  if (next.active_image_model_id != now.active_image_model_id)
    if (auto ok = check_id(next.active_image_model_id); !ok) return ok;
  return {};
}

// What save_settings found when it replaced the record.
struct Replaced {
  bool stop_bridge = false;
  config::DesktopSettings before;
};

asio::awaitable<Outcome> save_settings(std::shared_ptr<state::AppState> s, config::DesktopSettings next) {
  if (next.bridge_bind_address && !next.bridge_bind_address->empty()) {
    if (!network::addr::validate_bind_address(*next.bridge_bind_address))
      co_return std::unexpected(IpcError::Kind::invalid_input);
    // Kept as the address itself: the bridge binds exactly what is stored.
    next.bridge_bind_address = std::string(diagnostics::text::trim(*next.bridge_bind_address));
  }
  Replaced found;
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& live) -> std::expected<SettingsVerdict, IpcError> {
        if (auto ok = check_changed_keys(live, next); !ok) return std::unexpected(ok.error());
        found.before = live;
        found.stop_bridge =
            live.bridge_bind_address != next.bridge_bind_address || live.backend_port != next.backend_port;
        live = next;
        return SettingsVerdict::changed;
      });
  if (!updated && updated.error().kind() != IpcError::Kind::io_error) co_return std::unexpected(updated.error());

  // The record was replaced (saved or not): the logs and the two live cells follow it.
  if (found.before.hf_api_enabled != next.hf_api_enabled)
    log::info(kTarget, "settings: hf_api_enabled toggled (gates HF search / tree / download)",
              {{"enabled", next.hf_api_enabled}});
  if (found.before.civitai_api_enabled != next.civitai_api_enabled)
    log::info(kTarget, "settings: civitai_api_enabled toggled (gates Civitai search / sidecar / lora-meta)",
              {{"enabled", next.civitai_api_enabled}});
  if (found.before.require_attested_clients != next.require_attested_clients)
    log::info(kTarget, "settings: require_attested_clients toggled (T-SEC-06 paranoid mode)",
              {{"enabled", next.require_attested_clients}});
  {
    auto cell = co_await s->active_image_model_id->write();
    *cell = next.active_image_model_id;
  }
  s->require_attested_clients->store(next.require_attested_clients);
  if (!updated) co_return std::unexpected(updated.error());

  if (found.stop_bridge && s->bridge) co_await s->bridge->stop();
  const bool autostart = next.autostart;
  auto synced = co_await runtime::blocking([autostart] { return autostart::sync(autostart); });
  if (!synced) {
    log::warn(kTarget, "settings: autostart entry not updated", {{"error", synced.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  co_return "null";
}

asio::awaitable<Outcome> set_locale(std::shared_ptr<state::AppState> s, std::string locale) {
  if (auto ok = check_locale(locale); !ok) co_return std::unexpected(ok.error());
  co_return done(co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        st.locale = locale;
        return SettingsVerdict::changed;
      }));
}

asio::awaitable<Outcome> set_require_attested_clients(std::shared_ptr<state::AppState> s, bool enabled) {
  if (s->require_attested_clients->load() != enabled)
    log::info(kTarget, "settings: require_attested_clients toggled (T-SEC-06 paranoid mode)", {{"enabled", enabled}});
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        st.require_attested_clients = enabled;
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  s->require_attested_clients->store(enabled);
  co_return "null";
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
    log::info(kTarget, "settings: vram_auto_swap_mode toggled (gates LLM suspend around image gen)",
              {{"mode", std::string(config::vram_swap::to_string(*mode))}});
  co_return "null";
}

asio::awaitable<Outcome> set_download_path(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                           std::string kind_text, std::string path_text) {
  const auto kind = parse_kind(kind_text);
  if (!kind) co_return std::unexpected(IpcError::Kind::invalid_input);
  const std::filesystem::path path(path_text);
  if (auto ok = check_download_path(path); !ok) co_return std::unexpected(ok.error());

  auto ready = co_await runtime::blocking([&]() -> std::expected<void, IpcError> {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) || std::filesystem::exists(path, ec))
      return probe_writable(path);
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IpcError::Kind::io_error);
    return {};
  });
  if (!ready) co_return std::unexpected(ready.error());

  bool llm_changed = false;
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        if (*kind != Kind::llm) {
          folder_of(st.download_paths, *kind) = path;
          return SettingsVerdict::changed;
        }
        const auto previous = st.download_paths.llm;
        llm_changed = !llm::server::sidecar::same_path(previous, path);
        if (llm_changed) st.download_paths.llm = path;
        auto& dirs = st.model_dirs;
        auto same = [](const std::filesystem::path& p) {
          return [&p](const std::filesystem::path& e) { return llm::server::sidecar::same_path(e, p); };
        };
        if (std::ranges::find_if(dirs, same(path)) == dirs.end()) {
          if (auto old = std::ranges::find_if(dirs, same(previous)); old != dirs.end())
            *old = path;
          else
            dirs.insert(dirs.begin(), path);
        }
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  if (llm_changed) co_await models::emit_model_list(std::move(app), std::move(s));
  co_return "null";
}

asio::awaitable<Outcome> pick_download_folder(std::shared_ptr<state::AppState> s, std::shared_ptr<FolderPicker> picker,
                                              std::string kind_text) {
  const auto kind = parse_kind(kind_text);
  if (!kind) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto paths = (co_await settings_snapshot(*s)).download_paths;
  const auto start = folder_of(paths, *kind);
  if (!picker) co_return std::unexpected(IpcError::Kind::io_error);
  auto picked = co_await runtime::blocking([&] { return picker->pick(start); });
  if (!picked) {
    log::warn(kTarget, "folder picker failed", {{"error", picked.error()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  if (!*picked) co_return "null";
  json::Writer w;
  w.string(diagnostics::text::lossy((*picked)->native()));
  co_return w.take();
}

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

std::expected<void, IpcError> probe_writable(const std::filesystem::path& dir) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::filesystem::path probe = dir / kProbeName;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(probe.c_str(), kFlags, 0600);
    if (fd >= 0) {
      ::close(fd);
      (void)::unlink(probe.c_str());
      return {};
    }
    if (errno != EEXIST) return std::unexpected(IpcError::Kind::io_error);
    // Something of that name is there already (a file, a link): leave it and probe beside it.
    auto salt = crypto::random::bytes<8>();
    if (!salt) return std::unexpected(IpcError::Kind::io_error);
    probe = dir / (std::string(kProbeName) + "-" + crypto::hex::encode(*salt));
  }
  return std::unexpected(IpcError::Kind::io_error);
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  list.task(2, "get_locale", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    json::Writer w;
    w.string((co_await settings_snapshot(*s)).locale);
    co_return w.take();
  }, state);
  list.task(3, "set_locale", set_locale, state, text("locale"));
  list.task(4, "get_settings", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    auto text = config::to_compact_text(co_await settings_snapshot(*s));
    if (!text) co_return std::unexpected(IpcError::Kind::io_error);
    co_return std::move(*text);
  }, state);
  list.task(5, "save_settings", save_settings, state,
            record<config::DesktopSettings>("settings", "struct DesktopSettings"));
  list.task(6, "get_require_attested_clients", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    co_return s->require_attested_clients->load() ? "true" : "false";
  }, state);
  list.task(7, "set_require_attested_clients", set_require_attested_clients, state, boolean("enabled"));
  list.task(8, "get_vram_swap_mode", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    json::Writer w;
    w.begin_object().key("mode");
    config::vram_swap::write(w, (co_await settings_snapshot(*s)).vram_auto_swap_mode);
    w.end_object();
    co_return w.take();
  }, state);
  list.task(9, "set_vram_swap_mode", set_vram_swap_mode, state, text("mode"));
  list.task(90, "get_download_paths", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    json::Writer w;
    (co_await settings_snapshot(*s)).download_paths.write(w);
    co_return w.take();
  }, state);
  list.task(91, "set_download_path", set_download_path, app, state, text("kind"), text("path"));
  list.task(92, "pick_download_folder",
            [picker = services.shell.folder_picker](std::shared_ptr<state::AppState> s, std::string kind) {
              return pick_download_folder(std::move(s), picker, std::move(kind));
            },
            state, text("kind"));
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
