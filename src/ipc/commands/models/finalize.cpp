#include "ipc/commands/models/finalize.hpp"

#include <variant>

#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/install.hpp"
#include "ipc/commands/models/mmproj_events.hpp"
#include "llm/engine/swap.hpp"
#include "llm/server/download.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/installer.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models::finalize {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hub = llm::server::download;
namespace events = install_events;
namespace mm = mmproj_events;
using install::kTarget;

namespace {

// The file name of the reference: the last "/" segment of its path, the whole reference without a colon.
std::string name_of(std::string_view model_ref) {
  const auto colon = model_ref.find(':');
  if (colon == std::string_view::npos) return std::string(model_ref);
  std::string_view file = model_ref.substr(colon + 1);
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  return std::string(file);
}

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

}  // namespace

SmokeWarning smoke_warning(const llm::BackendError& error, std::string_view file_name) {
  using Kind = llm::BackendError::Kind;
  switch (error.kind) {
    case Kind::not_configured:
    case Kind::unreachable: return {"ollama_unreachable", std::nullopt};
    case Kind::model_not_found: return {"model_not_found", std::nullopt};
    case Kind::unsupported: return {"unsupported_model", std::nullopt};
    case Kind::too_large: return {"model_too_large", std::nullopt};
    case Kind::model_load_failed:
    case Kind::internal: break;
  }
  auto failure = llm::server::errors::classify_stderr_with_excerpt(error.detail, file_name);
  SmokeWarning out{std::move(failure.code), std::nullopt};
  if (!failure.message.empty()) out.hint = std::move(failure.message);
  return out;
}

asio::awaitable<void> respawn_active_if_path_matches(std::shared_ptr<state::AppState> state, fs::path model_path) {
  if (!state) co_return;
  const auto running = co_await read_copy(state->running_model_path);
  if (!running || !llm::server::sidecar::same_path(fs::path(*running), model_path)) co_return;
  log::info(kTarget, "respawning active llama-server to pick up updated sidecar (mmproj)");
  using llm::engine::swap::RespawnOutcome;
  const auto cells = state->engine_context();
  const auto outcome = co_await llm::engine::swap::respawn_if_serving(cells, state->engine_options, model_path);
  switch (outcome) {
    case RespawnOutcome::not_serving:
    case RespawnOutcome::cancelled: break;
    case RespawnOutcome::ready: log::info(kTarget, "respawn complete; engine ready"); break;
    case RespawnOutcome::timed_out: log::warn(kTarget, "respawn engine load timed out"); break;
    case RespawnOutcome::spawn_failed:
      log::warn(kTarget, "respawn failed; leaving server slot empty until next activate",
                {{"error", "llama-server did not start"}});
      break;
  }
}

asio::awaitable<void> finalize_install(std::shared_ptr<runtime::AppHandle> app, std::weak_ptr<state::AppState> weak,
                                       std::string id, std::string model_ref, fs::path target, bool want_mmproj,
                                       llm::Endpoints hub_endpoints) {
  log::info(kTarget, "smoke-testing downloaded model", {{"install_id", id}});
  if (target.empty()) {
    emit(app, events::kFailed, events::InstallFailedPayload{id, "io", std::nullopt}.to_json());
    co_return;
  }
  auto state = weak.lock();
  if (!state) co_return;
  const std::string model_id = llm::server::sidecar::sanitize_stem(model_ref);
  const std::string name = name_of(model_ref);

  // The repository lookup may take its whole time-out; it decides nothing about files, so it runs before
  // the projector lock.
  std::optional<hub::MmprojLookup> found;
  std::optional<hub::HubContext> context;
  if (want_mmproj) {
    const auto settings = co_await settings_snapshot(*state);
    context = hub::HubContext::of(settings, hub_endpoints);
    auto looked = co_await hub::lookup_mmproj(model_ref, *context);
    if (auto* lookup = std::get_if<hub::MmprojLookup>(&looked)) found = std::move(*lookup);
  }

  auto projector_lock = co_await llm::server::sidecar::mmproj_lifecycle_lock::LOCK().lock();
  std::optional<fs::path> mmproj_path;
  if (!want_mmproj) {
    log::info(kTarget, "user opted out of mmproj fetch at install time", {{"install_id", id}});
  } else if (!found) {
    log::info(kTarget, "no mmproj sibling \u2014 text-only install", {{"install_id", id}});
  } else {
    hub::MmprojStarted started = [app, model_id, name] {
      emit(app, mm::kStarted, mm::MmprojInstallSimplePayload{model_id, name}.to_json());
    };
    hub::MmprojProgress progress = mm::ProgressReporter(app, model_id);
    const auto outcome =
        co_await hub::fetch_mmproj(model_ref, std::move(*found), std::move(started), std::move(progress), *context);
    if (const auto* fetched = std::get_if<hub::Fetched>(&outcome)) {
      emit(app, mm::kDone, mm::MmprojInstallSimplePayload{model_id, std::nullopt}.to_json());
      log::info(kTarget, "mmproj companion installed alongside GGUF", {{"install_id", id}});
      mmproj_path = fetched->path;
    } else if (std::holds_alternative<hub::Failed>(outcome)) {
      emit(app, mm::kFailed, mm::MmprojInstallFailedPayload{model_id, "not_available"}.to_json());
    } else {
      log::info(kTarget, "no mmproj sibling \u2014 text-only install", {{"install_id", id}});
    }
  }

  co_await runtime::blocking([&] { hub::record_install_metadata(model_ref, target, mmproj_path); });

  if (mmproj_path) co_await respawn_active_if_path_matches(state, target);

  // From here to the end of the test run no server is started or replaced by anyone else.
  std::optional<llm::engine::swap::Hold> switch_hold;
  if (state->engine_switch_lock) switch_hold = co_await state->engine_switch_lock->lock();

  if ((co_await read_copy(state->active_llm_model_id)).has_value()) {
    log::info(kTarget, "skipping smoke test (another model is active)", {{"install_id", id}});
    emit(app, events::kDone, events::id_payload(id));
    co_return;
  }

  const auto& options = state->engine_options;
  const auto program =
      co_await runtime::blocking([&] { return llm::server::installer::binary_path(options.installer); });
  const auto smoke = co_await llm::server::spawn::smoke_test(target, program, options.endpoints);
  if (smoke) {
    log::info(kTarget, "smoke test passed", {{"install_id", id}});
    emit(app, events::kDone, events::id_payload(id));
    co_return;
  }
  auto warning = smoke_warning(smoke.error(), target.filename().string());
  log::warn(kTarget, "smoke test failed", {{"install_id", id}, {"reason", warning.reason}});
  log::info(kTarget, "smoke test failed; keeping file regardless", {{"install_id", id}, {"reason", warning.reason}});
  emit(app, events::kDone, events::id_payload(id));
  emit(app, events::kWarning, events::InstallWarningPayload{id, std::move(warning.reason), std::move(warning.hint)}.to_json());
}

}  // namespace quorva::ipc::commands::models::finalize
