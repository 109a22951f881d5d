#include "ipc/commands/models/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/finalize.hpp"
#include "llm/hf.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "llm/server/download.hpp"

namespace quorva::ipc::commands::models::install {

namespace asio = boost::asio;
namespace log = diagnostics::log;
namespace events = install_events;
namespace types = ::quorva::downloads::types;
namespace hub = llm::server::download;

std::string sanitize_install_id(std::string_view model_ref) { return llm::server::sidecar::sanitize_stem(model_ref); }

std::expected<CheckedReference, IpcError> check_reference(std::string_view repo_or_url, bool hf_api_enabled) {
  auto text = check_text(repo_or_url, kMaxReferenceBytes, true);
  if (!text) return std::unexpected(text.error());
  const auto colon = text->find(':');
  if (colon == std::string_view::npos) return std::unexpected(IpcError::Kind::invalid_input);
  const std::string_view repo = text->substr(0, colon);
  const std::string_view file = text->substr(colon + 1);
  if (file.empty() || !llm::hf::is_valid_repo_id(repo) || !llm::hf::is_valid_file_path(file) || !hf_api_enabled)
    return std::unexpected(IpcError::Kind::invalid_input);
  CheckedReference out;
  out.model_ref = std::string(*text);
  out.id = sanitize_install_id(out.model_ref);
  const auto slash = file.rfind('/');
  out.name = std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
  return out;
}

std::string_view reason_for(const llm::BackendError& error) {
  using Kind = llm::BackendError::Kind;
  switch (error.kind) {
    case Kind::not_configured:
    case Kind::unreachable: return "ollama_unreachable";
    case Kind::model_not_found: return "model_not_found";
    case Kind::model_load_failed: return "model_load_failed";
    case Kind::unsupported: return "unsupported_model";
    case Kind::too_large: return "model_too_large";
    case Kind::internal: return "model_load_failed";
  }
  return "model_load_failed";
}

EnqueueFailure enqueue_failure(const llm::BackendError& error, std::string_view model_ref) {
  // Another live entry writes the same file (two repositories' files of one name share a part file): the
  // user can act on that, so it reads as a write problem with the file named.
  if (error.kind == llm::BackendError::Kind::internal && error.detail == kTargetInUse) {
    const auto colon = model_ref.find(':');
    std::string_view file = colon == std::string_view::npos ? model_ref : model_ref.substr(colon + 1);
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
    return {"io", "Another download is writing " + std::string(file) + "."};
  }
  return {std::string(reason_for(error)), std::nullopt};
}

Finisher spawn_finalisation(asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                            std::weak_ptr<state::AppState> state, llm::Endpoints hub) {
  return [executor = std::move(executor), app = std::move(app), state = std::move(state), hub = std::move(hub)](
             std::string id, std::string model_ref, std::filesystem::path target, bool want_mmproj) {
    asio::co_spawn(executor,
                   finalize::finalize_install(app, state, std::move(id), std::move(model_ref), std::move(target),
                                              want_mmproj, hub),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error(kTarget, "install finalisation failed", {{"error", ex.what()}});
                     }
                   });
  };
}

namespace {

struct EventHandler {
  CallbackContext c;

  void operator()(const types::event::Progress& p) const {
    if (p.total == 0) return;
    {
      std::lock_guard lock(c.cells->mutex);
      c.cells->downloaded = p.downloaded;
      c.cells->total = p.total;
    }
    events::InstallProgressPayload payload{c.id, p.downloaded, p.total, std::nullopt, p.bytes_per_second};
    if (!p.stage.empty()) payload.stage = std::string(p.stage);
    emit(c.app, events::kProgress, payload.to_json());
  }

  void operator()(const types::event::WriteFailureClassified& w) const {
    log::warn(kTarget, "write failure classified", {{"kind", types::name(w.cls)}});
    std::lock_guard lock(c.cells->mutex);
    if (w.hint.empty()) c.cells->write_failure.reset();
    else c.cells->write_failure = w.hint;
  }

  void operator()(const types::event::ResumedFromStart&) const {
    log::info(kTarget, "resume restarted from byte 0", {{"id_len", c.id.size()}});
    emit(c.app, events::kResumedFromStart, events::id_payload(c.id));
  }

  void operator()(const types::event::State& s) const {
    switch (s.state) {
      case types::JobState::Completed:
        if (c.finish) c.finish(c.id, c.model_ref, c.target, c.want_mmproj);
        return;
      case types::JobState::Failed: {
        std::optional<std::string> note;
        {
          std::lock_guard lock(c.cells->mutex);
          note = std::exchange(c.cells->write_failure, std::nullopt);
        }
        events::InstallFailedPayload payload{c.id, note ? "io" : "pull_failed", std::move(note)};
        emit(c.app, events::kFailed, payload.to_json());
        return;
      }
      case types::JobState::Cancelled:
        emit(c.app, events::kFailed, events::InstallFailedPayload{c.id, "cancelled", std::nullopt}.to_json());
        return;
      case types::JobState::Paused: {
        events::InstallPausedPayload payload{c.id, 0, 0};
        {
          std::lock_guard lock(c.cells->mutex);
          payload.downloaded = c.cells->downloaded;
          payload.total = c.cells->total;
        }
        emit(c.app, events::kPaused, payload.to_json());
        return;
      }
      default: return;
    }
  }
};

}  // namespace

types::JobEventCallback make_event_callback(CallbackContext context) {
  return [handler = EventHandler{std::move(context)}](types::JobEvent event) { std::visit(handler, event); };
}

namespace {

// The enqueue task: runs after install_model has answered.
asio::awaitable<void> enqueue_task(std::shared_ptr<runtime::AppHandle> app, std::weak_ptr<state::AppState> weak,
                                   CheckedReference ref, bool want_mmproj, llm::Endpoints endpoints) {
  auto state = weak.lock();
  if (!state) co_return;
  const auto settings = co_await settings_snapshot(*state);
  const auto context = hub::HubContext::of(settings, endpoints);
  // The same builder as the enqueue's own, for the target the finalisation is handed.
  auto built = co_await runtime::blocking([&] { return hub::build_gguf_job(ref.model_ref, ref.id, context); });
  std::expected<std::string, llm::BackendError> queued;
  if (!built) {
    queued = std::unexpected(built.error());
  } else {
    CallbackContext c;
    c.app = app;
    c.id = ref.id;
    c.model_ref = ref.model_ref;
    c.target = built->target_path();
    c.want_mmproj = want_mmproj;
    const auto executor = co_await asio::this_coro::executor;
    c.finish = spawn_finalisation(executor, app, weak, endpoints);
    auto callback = make_event_callback(std::move(c));
    queued = co_await hub::enqueue_gguf_download(state->download_queue, ref.model_ref, std::move(callback), context);
  }
  if (queued) co_return;
  const auto failure = enqueue_failure(queued.error(), ref.model_ref);
  log::warn(kTarget, "model enqueue failed", {{"reason", failure.reason}});
  emit(app, events::kFailed, events::InstallFailedPayload{ref.id, failure.reason, failure.hint}.to_json());
}

}  // namespace

asio::awaitable<std::expected<std::string, IpcError>> install_model(
    std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> state, std::string repo_or_url,
    std::optional<std::string>, std::optional<bool> download_mmproj, llm::Endpoints endpoints) {
  const auto settings = co_await settings_snapshot(*state);
  auto ref = check_reference(repo_or_url, settings.hf_api_enabled);
  if (!ref) co_return std::unexpected(ref.error());
  emit(app, events::kQueued, events::InstallQueuedPayload{ref->id, ref->model_ref, ref->name}.to_json());
  log::info(kTarget, "model download enqueued", {{"id_len", ref->id.size()}});
  const std::string id = ref->id;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 enqueue_task(app, state, std::move(*ref), download_mmproj.value_or(true), std::move(endpoints)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "model enqueue failed", {{"error", ex.what()}});
                   }
                 });
  co_return id;
}

}  // namespace quorva::ipc::commands::models::install
