/*
 * Finishes a downloaded model once its file is in place and tells the window how that went.
 * finalize_install takes an install context from the application state, lets go of the state, and
 * hands the shared operation a request whose hooks turn projector news into window events. The
 * result decides the rest: failed with "io" when there is none, otherwise done, then a warning if
 * the test run failed with an error. smoke_warning turns that error into a reason and a hint. The
 * restart helper stands apart from this path.
 */
#include "ipc/commands/models/finalize.hpp"

#include <variant>

#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/install.hpp"
#include "ipc/commands/models/mmproj_events.hpp"
#include "llm/engine.hpp"
#include "llm/events.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/sidecar.hpp"
#include "operations/models/install.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models::finalize {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace events = install_events;
namespace mm = mmproj_events;
using install::kTarget;

namespace {

// The file name of the reference: the last "/" segment of its path, the whole reference without a colon.
std::string name_of(std::string_view model_ref) {
  // "org/repo:sub/model.gguf" gives "model.gguf"; a reference without a colon comes back whole,
  // slashes included.
  const auto colon = model_ref.find(':');
  if (colon == std::string_view::npos) return std::string(model_ref);
  std::string_view file = model_ref.substr(colon + 1);
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  return std::string(file);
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
    // These two kinds carry no fixed reason, so the switch is left and the server's error text is
    // classified below.
    case Kind::model_load_failed:
    case Kind::internal: break;
  }
  auto failure = llm::server::errors::classify_stderr_with_excerpt(error.detail, file_name);
  SmokeWarning out{std::move(failure.code), std::nullopt};
  // An empty message leaves the hint unset, so the window gets no blank hint.
  if (!failure.message.empty()) out.hint = std::move(failure.message);
  return out;
}

asio::awaitable<void> respawn_active_if_path_matches(std::shared_ptr<state::AppState> state, fs::path model_path) {
  if (!state) co_return;
  // The context is a local of this coroutine, so it stays alive until the awaited restart has
  // finished.
  const auto context = state->models_install_context();
  co_await operations::models::respawn_if_serving(context, std::move(model_path), operations::models::Door::window);
}

asio::awaitable<void> finalize_install(std::shared_ptr<runtime::AppHandle> app, std::weak_ptr<state::AppState> weak,
                                       std::string id, std::string model_ref, fs::path target, bool want_mmproj,
                                       llm::Endpoints hub_endpoints) {
  namespace op = operations::models;
  if (target.empty()) {
    log::info(kTarget, "smoke-testing downloaded model", {{"install_id", id}});
    emit(app, events::kFailed, events::InstallFailedPayload{id, "io", std::nullopt}.to_json());
    co_return;
  }
  auto state = weak.lock();
  if (!state) co_return;
  auto context = state->models_install_context();
  // The window's own services name the hub (the program gives both doors the same).
  context.hub = std::move(hub_endpoints);
  // The strong reference is dropped before the long wait, so a running finalisation does not hold
  // the application state through a shutdown.
  state.reset();
  const std::string model_id = llm::server::sidecar::sanitize_stem(model_ref);

  op::Finalize request;
  request.door = op::Door::window;
  request.install_id = id;
  request.model_ref = model_ref;
  request.target = target;
  request.look_up_projector = want_mmproj;
  // The hooks own copies of what they use, because the request is moved into the operation.
  // Projector events carry model_id, made from the reference, while install events carry the
  // install id.
  request.hooks.started = [app, model_id, name = name_of(model_ref)] {
    emit(app, llm::events::kMmprojInstallStarted, mm::MmprojInstallSimplePayload{model_id, name}.to_json());
  };
  request.hooks.progress = mm::ProgressReporter(app, model_id);
  // An outcome other than fetched or failed emits nothing.
  request.hooks.done = [app, model_id](op::Projector projector) {
    if (projector == op::Projector::fetched)
      emit(app, llm::events::kMmprojInstallDone,
           mm::MmprojInstallSimplePayload{model_id, std::nullopt}.to_json());
    else if (projector == op::Projector::failed)
      emit(app, llm::events::kMmprojInstallFailed,
           mm::MmprojInstallFailedPayload{model_id, "not_available"}.to_json());
  };
  const auto done = co_await op::finalize_install(context, std::move(request));
  if (!done) {
    emit(app, events::kFailed, events::InstallFailedPayload{id, "io", std::nullopt}.to_json());
    co_return;
  }
  // Done goes out before the test run is looked at, so a failed test adds a warning to an install
  // that already counts as complete.
  emit(app, events::kDone, events::id_payload(id));
  if (done->test_run != op::TestRun::failed || !done->test_error) co_return;
  auto warning = smoke_warning(*done->test_error, target.filename().string());
  log::warn(kTarget, "smoke test failed", {{"install_id", id}, {"reason", warning.reason}});
  log::info(kTarget, "smoke test failed; keeping file regardless", {{"install_id", id}, {"reason", warning.reason}});
  // The reason is moved out here, so the log lines that read it have to come first.
  emit(app, events::kWarning, events::InstallWarningPayload{id, std::move(warning.reason), std::move(warning.hint)}.to_json());
}

}  // namespace quorva::ipc::commands::models::finalize
