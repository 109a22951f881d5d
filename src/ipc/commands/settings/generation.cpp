#include "ipc/commands/settings/generation.hpp"

#include <functional>

#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/settings.hpp"
#include "llm/engine.hpp"
#include "llm/engine/swap.hpp"
#include "llm/metadata.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings {

bool reload_required(const llm::RuntimeOverrides& before, const llm::RuntimeOverrides& after) {
  using llm::server::spawn::overrides::changes_spawn_args;
  return before != after && (changes_spawn_args(before) || changes_spawn_args(after));
}

}  // namespace quorva::ipc::commands::settings

namespace quorva::ipc::commands::settings::generation {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
namespace fs = std::filesystem;
namespace sidecar = llm::server::sidecar;
namespace swap = llm::engine::swap;
namespace ctx_length = network::bridge::handlers::runtime_settings::ctx_length;
using llm::engine::EngineStage;
using llm::engine::EngineStatus;

constexpr std::uint32_t kMinCtxToSet = 512;
constexpr std::uint32_t kMaxCtxToSet = 1'048'576;

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

template <class T>
nlohmann::json value_of(const T& record) {
  return json::to_value(json::to_compact(record));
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
  if (auto saved = co_await state::update_settings(*s, std::move(change)); !saved)
    co_return std::unexpected(IpcError::write_failed(saved.error()));
  {
    auto cell = co_await s->active_sampling->write();
    *cell = sampling;
  }
  log::info(kLogTarget, "bridge: sampling_changed pushed to peers", {{"fields_set", sampling.has_value()}});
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
  if (auto saved = co_await state::update_settings(*s, std::move(change)); !saved)
    co_return std::unexpected(IpcError::write_failed(saved.error()));
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "runtime_changed";
  message["runtime"] = value_of(runtime);
  message["reload_required"] = reload;
  broadcast(*s, std::move(message));
  log::info(kLogTarget, "runtime overrides updated", {{"reload_required", reload}});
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
  const auto path = co_await resolve_model(*s, id);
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
  how.capture = true;
  how.active_id = id;
  how.on_spawn_failure = [&](const runtime::process::SpawnError& error) -> asio::awaitable<void> {
    log::warn(kLogTarget, "set_ctx_length: spawn failed", {{"error", error.text()}});
    co_await publish(EngineStatus::failed("model_load_failed"));
  };
  auto started = co_await swap::replace_server(*cells, options, path, std::move(how));
  if (!started) co_return std::unexpected(IpcError::engine_load_failed("model_load_failed", std::nullopt));
  co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  const auto loaded = co_await swap::await_load(*cells, options, *started, path, "set_ctx_length");
  if (loaded.outcome == swap::LoadOutcome::cancelled)
    co_return std::unexpected(IpcError::engine_load_failed("cancelled", std::nullopt));
  if (loaded.outcome == swap::LoadOutcome::failed) {
    // Exited before it was ready: a failed load, answered at once with its reason.
    log::warn(kLogTarget, "set_ctx_length: engine load failed", {{"reason", loaded.failure.code}});
    co_await publish(EngineStatus::failed_with_detail(loaded.failure.code, loaded.failure.message));
    co_return std::unexpected(IpcError::engine_load_failed(loaded.failure.code, loaded.failure.message));
  }
  if (loaded.outcome == swap::LoadOutcome::timed_out) {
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
  const auto path = co_await resolve_model(*s, id);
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
    log::warn(kLogTarget, "set_ctx_length: sidecar not written", {{"error", stored.error().text()}});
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
  log::info(kLogTarget, "set_ctx_length applied",
            {{"id_len", id.size()}, {"ctx", ctx}, {"is_active", is_active}, {"reload_required", reload}});
  co_return ctx_answer(std::move(id), ctx, estimate);
}

}  // namespace

void CtxLengthDto::write(json::Writer& w) const {
  w.begin_object();
  w.key("model_id").string(model_id);
  w.key("ctx_length").unsigned_integer(ctx_length);
  w.key("ram_estimate_bytes").unsigned_integer(ram_estimate_bytes);
  w.end_object();
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;

  list.task(93, "get_active_sampling", get_active_sampling, state);
  list.task(94, "set_active_sampling", set_active_sampling, state,
            opt_record<llm::SamplingConfig>("sampling", "struct SamplingConfig"));
  list.task(95, "get_active_runtime", get_active_runtime, state);
  list.task(96, "set_active_runtime", set_active_runtime, state,
            arg::record<llm::RuntimeOverrides>("runtime", "struct RuntimeOverrides"));
  list.task(97, "get_ctx_length", get_ctx_length, state, text("modelId"));
  list.task(98, "set_ctx_length", set_ctx_length, app, state, text("modelId"), u32("ctxLength"));
}

}  // namespace quorva::ipc::commands::settings::generation
