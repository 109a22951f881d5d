#include "ipc/commands/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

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
#include "llm/engine.hpp"
#include "llm/engine/swap.hpp"
#include "llm/metadata.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "network/addr.hpp"
#include "network/bridge/handlers/director.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "network/bridge_service.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
namespace fs = std::filesystem;
namespace sidecar = llm::server::sidecar;
namespace swap = llm::engine::swap;
namespace ctx_length = network::bridge::handlers::runtime_settings::ctx_length;
namespace director = network::bridge::handlers::director;
using llm::engine::EngineStage;
using llm::engine::EngineStatus;
using state::SettingsVerdict;

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::settings";
constexpr std::string_view kFields[] = {"director_model_id", "max_personas_override", "mode"};
constexpr json::StructSpec kSpec{"DirectorSettingsDto", kFields, 3, 0};
constexpr std::size_t kMaxLocaleBytes = 16;
constexpr std::size_t kMaxIdBytes = 512;
constexpr std::string_view kProbeName = ".quorva-write-probe";
constexpr std::uint32_t kMinCtxToSet = 512;
constexpr std::uint32_t kMaxCtxToSet = 1'048'576;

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


template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

template <class T>
nlohmann::json value_of(const T& record) {
  return json::to_value(json::to_compact(record));
}

asio::awaitable<std::optional<fs::path>> resolve(state::AppState& s, const std::string& id) {
  const auto settings = co_await settings_snapshot(s);
  co_return co_await runtime::blocking(
      [&] { return sidecar::resolve_model_path(sidecar::ModelPlaces::of(settings), id); });
}

// ---- the global sampling and launch settings ----

asio::awaitable<Outcome> get_active_sampling(std::shared_ptr<state::AppState> s) {
  const auto sampling = co_await read_copy(s->active_sampling);
  if (!sampling) co_return "null";
  co_return json::to_compact(*sampling);
}

asio::awaitable<Outcome> set_active_sampling(std::shared_ptr<state::AppState> s,
                                             std::optional<llm::SamplingConfig> sampling) {
  std::function<void(config::DesktopSettings&)> change = [&sampling](config::DesktopSettings& st) {
    st.active_sampling_config = sampling;
  };
  if (!co_await state::update_settings(*s, std::move(change))) co_return std::unexpected(IpcError::Kind::io_error);
  {
    auto cell = co_await s->active_sampling->write();
    *cell = sampling;
  }
  log::info(kTarget, "bridge: sampling_changed pushed to peers", {{"fields_set", sampling.has_value()}});
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "sampling_changed";
  message["sampling"] = sampling ? value_of(*sampling) : nlohmann::json(nullptr);
  broadcast(*s, std::move(message));
  co_return "null";
}

asio::awaitable<Outcome> get_active_runtime(std::shared_ptr<state::AppState> s) {
  co_return json::to_compact(co_await read_copy(s->active_runtime));
}

asio::awaitable<Outcome> set_active_runtime(std::shared_ptr<state::AppState> s, llm::RuntimeOverrides runtime) {
  const auto previous = co_await read_copy(s->active_runtime);
  const bool reload = reload_required(previous, runtime);
  std::function<void(config::DesktopSettings&)> change = [&runtime](config::DesktopSettings& st) {
    st.active_runtime_config = runtime;
  };
  if (!co_await state::update_settings(*s, std::move(change))) co_return std::unexpected(IpcError::Kind::io_error);
  {
    auto cell = co_await s->active_runtime->write();
    *cell = runtime;
  }
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "runtime_changed";
  message["runtime"] = value_of(runtime);
  message["reload_required"] = reload;
  broadcast(*s, std::move(message));
  log::info(kTarget, "runtime overrides updated", {{"reload_required", reload}});
  co_return "null";
}

// ---- context length ----

std::string ctx_answer(std::string model_id, std::uint32_t ctx, std::uint64_t estimate) {
  json::Writer w;
  CtxLengthDto{std::move(model_id), ctx, estimate}.write(w);
  return w.take();
}

asio::awaitable<Outcome> get_ctx_length(std::shared_ptr<state::AppState> s, std::string id) {
  if (id.empty() || id.size() > kMaxIdBytes) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::not_found);
  const auto settings = co_await settings_snapshot(*s);
  const auto stored = co_await runtime::blocking([&] { return sidecar::read_sidecar(*path); });
  std::optional<llm::RuntimeOverrides> own;
  if (stored) own = stored->runtime_overrides;
  const auto ctx = llm::server::spawn::overrides::resolve_effective_ctx(settings.active_runtime_config, own);
  const auto estimate = co_await ctx_length::estimate_ram_bytes(*path, own.value_or(llm::RuntimeOverrides{}));
  co_return ctx_answer(std::move(id), ctx, estimate);
}

// Restarts the server on the active model's file so a new context length takes effect: waits for the
// switch lock like the window's other switches, publishes starting, warming and ready, and answers as they
// do when an unload or a removal takes the new child away meanwhile.
asio::awaitable<std::expected<void, IpcError>> restart_for_ctx(std::shared_ptr<runtime::AppHandle> app,
                                                               state::AppState& s, const std::string& id,
                                                               const fs::path& path) {
  const auto cells = std::make_shared<const llm::engine::EngineContext>(s.engine_context());
  const llm::engine::App engine{std::move(app), cells};
  auto publish = [&](EngineStatus status) -> asio::awaitable<void> {
    if (engine.window) co_await llm::engine::set_engine_status(engine, cells->engine_status, std::move(status));
  };
  const auto& options = s.engine_record();

  std::optional<swap::Hold> hold;
  if (cells->switch_lock) hold = co_await cells->switch_lock->lock();
  // Unloaded or switched away while this waited: there is nothing of this model to restart.
  if (co_await read_copy(cells->active_llm_model_id) != std::optional(id))
    co_return std::unexpected(IpcError::engine_load_failed("cancelled", std::nullopt));

  co_await publish(EngineStatus::of(false, 40, EngineStage::starting));
  swap::ReplaceOptions how;
  how.active_id = id;
  how.on_spawn_failure = [&](const runtime::process::SpawnError& error) -> asio::awaitable<void> {
    log::warn(kTarget, "set_ctx_length: spawn failed", {{"error", error.text()}});
    co_await publish(EngineStatus::failed("model_load_failed"));
  };
  auto started = co_await swap::replace_server(*cells, options, path, std::move(how));
  if (!started) co_return std::unexpected(IpcError::engine_load_failed("model_load_failed", std::nullopt));
  co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  const auto outcome = co_await swap::wait_ready(*started, options);
  if (!co_await swap::still_ours(*cells, started->pid))
    co_return std::unexpected(IpcError::engine_load_failed("cancelled", std::nullopt));
  if (outcome != llm::server::health::ReadyOutcome::ready) {
    co_await publish(EngineStatus::failed("model_load_timeout"));
    co_return std::unexpected(IpcError::Kind::engine_load_timeout);
  }
  co_await publish(EngineStatus::of(true, 100, EngineStage::ready));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<Outcome> set_ctx_length(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                        std::string id, std::uint32_t length) {
  if (!check_text(id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  if (length < kMinCtxToSet || length > kMaxCtxToSet) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::not_found);

  llm::RuntimeOverrides previous;
  llm::RuntimeOverrides updated;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  sidecar::SidecarEdit edit = [&, model = *path](std::optional<sidecar::ModelSidecar> current) {
    auto record = llm::metadata::sidecar_or_fresh(model, std::move(current));
    previous = record.runtime_overrides.value_or(llm::RuntimeOverrides{});
    updated = previous;
    updated.context_length = length;
    record.runtime_overrides = updated;
    return std::optional(std::move(record));
  };
  if (auto stored = co_await sidecar::update_sidecar_async(*path, std::move(edit)); !stored) {
    // A restart now would run the old length, and the phones would hear of one that was never kept.
    log::warn(kTarget, "set_ctx_length: sidecar not written", {{"error", stored.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }

  const auto active = co_await read_copy(s->active_llm_model_id);
  const bool is_active = active && *active == id;
  const bool reload = is_active && previous.context_length != std::optional<std::uint32_t>(length);
  if (reload)
    if (auto restarted = co_await restart_for_ctx(app, *s, id, *path); !restarted)
      co_return std::unexpected(restarted.error());

  const auto estimate = co_await ctx_length::estimate_ram_bytes(*path, updated);
  const auto settings = co_await settings_snapshot(*s);
  const auto ctx = llm::server::spawn::overrides::resolve_effective_ctx(settings.active_runtime_config, updated);
  co_await ctx_length::broadcast_ctx_length_changed(s->bridge_runtime_context(), id, ctx, estimate, is_active, reload);
  log::info(kTarget, "set_ctx_length applied",
            {{"id_len", id.size()}, {"ctx", ctx}, {"is_active", is_active}, {"reload_required", reload}});
  co_return ctx_answer(std::move(id), ctx, estimate);
}

// ---- director ----

asio::awaitable<Outcome> get_director_settings(std::shared_ptr<state::AppState> s) {
  const auto view = co_await director::load_with_fallback(s->bridge_runtime_context());
  co_return view.to_json().dump();
}

asio::awaitable<Outcome> set_director_settings(std::shared_ptr<state::AppState> s, DirectorSettingsDto dto) {
  if (dto.director_model_id && !co_await resolve(*s, *dto.director_model_id))
    co_return std::unexpected(IpcError::Kind::invalid_input);
  std::function<void(config::DesktopSettings&)> change = [&dto](config::DesktopSettings& st) {
    st.director_settings.director_model_id = dto.director_model_id;
    st.director_settings.max_personas_override = dto.max_personas_override;
    st.director_settings.mode = dto.mode == "manual" ? config::DirectorMode::manual : config::DirectorMode::auto_;
  };
  if (!co_await state::update_settings(*s, std::move(change))) co_return std::unexpected(IpcError::Kind::io_error);
  const auto context = s->bridge_runtime_context();
  co_await director::broadcast_director_status(context);
  const auto view = co_await director::load_with_fallback(context);
  co_return view.to_json().dump();
}

asio::awaitable<Outcome> director_status_snapshot(std::shared_ptr<state::AppState> s) {
  const auto frame = co_await director::build_director_status_frame(s->bridge_runtime_context());
  co_return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void CtxLengthDto::write(json::Writer& w) const {
  w.begin_object();
  w.key("model_id").string(model_id);
  w.key("ctx_length").unsigned_integer(ctx_length);
  w.key("ram_estimate_bytes").unsigned_integer(ram_estimate_bytes);
  w.end_object();
}

bool reload_required(const llm::RuntimeOverrides& before, const llm::RuntimeOverrides& after) {
  using llm::server::spawn::overrides::changes_spawn_args;
  return before != after && (changes_spawn_args(before) || changes_spawn_args(after));
}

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
  list.task(93, "get_active_sampling", get_active_sampling, state);
  list.task(94, "set_active_sampling", set_active_sampling, state,
            opt_record<llm::SamplingConfig>("sampling", "struct SamplingConfig"));
  list.task(95, "get_active_runtime", get_active_runtime, state);
  list.task(96, "set_active_runtime", set_active_runtime, state,
            record<llm::RuntimeOverrides>("runtime", "struct RuntimeOverrides"));
  list.task(97, "get_ctx_length", get_ctx_length, state, text("modelId"));
  list.task(98, "set_ctx_length", set_ctx_length, app, state, text("modelId"), u32("ctxLength"));
  list.task(99, "get_director_settings", get_director_settings, state);
  list.task(100, "set_director_settings", set_director_settings, state,
            record<DirectorSettingsDto>("settings", "struct DirectorSettingsDto"));
  list.task(101, "director_status_snapshot", director_status_snapshot, state);
  list.sync(102, "set_general_settings",
            [](const std::shared_ptr<state::AppState>& s, bool minimize_to_tray, bool confirm_on_quit) -> Outcome {
              auto done = set_general_settings(*s, minimize_to_tray, confirm_on_quit);
              if (!done) return std::unexpected(done.error());
              return "null";
            },
            state, boolean("minimizeToTray"), boolean("confirmOnQuit"));
}

}  // namespace quorva::ipc::commands::settings
