/*
 * Takes a model install from the window's request to its final event. install_model checks the
 * reference, looks for a row the queue already holds, and otherwise answers the id at once while
 * enqueue_task works out the target and queues the download. The queued job then reports through
 * the callback from make_event_callback, which emits window events and keeps the latest counts and
 * write hint in cells behind a mutex. Completion calls the context's Finisher, which spawns the
 * finalisation on an executor. Rows started by a phone share the callback and differ in their
 * Finisher.
 */
#include "ipc/commands/models/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/finalize.hpp"
#include "ipc/commands/models/install_queue.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "llm/server/download.hpp"

namespace quorva::ipc::commands::models::install {

namespace asio = boost::asio;
namespace log = diagnostics::log;
namespace events = install_events;
namespace types = ::quorva::downloads::types;

namespace op = operations::models;
namespace queued_rows = operations::queued_rows;

// The reference is judged first and the switch second, but both refusals reach the window as the
// same invalid_input.
std::expected<CheckedReference, IpcError> check_reference(std::string_view repo_or_url, bool hf_api_enabled) {
  auto checked = op::check_reference(repo_or_url);
  if (checked && !hf_api_enabled) checked = std::unexpected(op::InstallError::hub_disabled);
  if (!checked) return std::unexpected(IpcError::Kind::invalid_input);
  return std::move(*checked);
}

// Several errors share a code: a target in use and a storage error both read "io". There is no
// default case, so load_failed and a value not listed both end at "model_load_failed".
std::string_view reason_for(op::InstallError error) {
  using E = op::InstallError;
  switch (error) {
    case E::invalid_reference:
    case E::hub_disabled: return "invalid_input";
    case E::target_in_use: return "io";
    case E::unreachable: return "ollama_unreachable";
    case E::model_not_found: return "model_not_found";
    case E::unsupported: return "unsupported_model";
    case E::too_large: return "model_too_large";
    case E::pull_failed: return "pull_failed";
    case E::storage: return "io";
    case E::load_failed: break;
  }
  return "model_load_failed";
}

EnqueueFailure enqueue_failure(op::InstallError error, std::string_view model_ref) {
  // Another live entry writes the same file (two repositories' files of one name share a part file): the
  // user can act on that, so it reads as a write problem with the file named.
  if (error == op::InstallError::target_in_use) {
    const auto colon = model_ref.find(':');
    // "org/repo:sub/model.gguf" gives "Another download is writing model.gguf." Without a colon
    // the slash cut still applies, so "org/repo" would be shown as "repo".
    std::string_view file = colon == std::string_view::npos ? model_ref : model_ref.substr(colon + 1);
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
    return {std::string(reason_for(error)), "Another download is writing " + std::string(file) + "."};
  }
  return {std::string(reason_for(error)), std::nullopt};
}

// The state is captured weakly, because the job's callback holds this Finisher for as long as the
// download lives and must not keep the application state alive with it.
Finisher spawn_finalisation(asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                            std::weak_ptr<state::AppState> state, llm::Endpoints hub) {
  return [executor = std::move(executor), app = std::move(app), state = std::move(state), hub = std::move(hub)](
             std::string id, std::string model_ref, std::filesystem::path target, bool want_mmproj) {
    // Spawning lets the caller, which may be the transfer thread, go on without waiting for the
    // projector fetch or the test run. The captures are copied for each call and stay valid for
    // another.
    asio::co_spawn(executor,
                   finalize::finalize_install(app, state, std::move(id), std::move(model_ref), std::move(target),
                                              want_mmproj, hub),
                   [](std::exception_ptr e) {
                     // An exception that left a completion handler would travel out through the
                     // executor's run loop, so it is caught and logged here.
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

// The visitor for job events, with one overload for each kind. Its operators are const because the
// callback holds it as a const member; what changes lies behind the shared cells, so copies of the
// callback see the same counts and hint.
struct EventHandler {
  CallbackContext c;

  void operator()(const types::event::Progress& p) const {
    // Progress without a known total is dropped whole, so it can neither overwrite the last usable
    // counts nor show the window a fraction of zero.
    if (p.total == 0) return;
    {
      // The lock covers the two counts together, so a pause never pairs a new count with an old
      // total. It is released before the event is emitted.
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
    // An empty hint clears the earlier one, so a later failure is not explained by a write problem
    // that no longer applies.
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
        // No done event is emitted here: the Finisher's work ends with done or failed, so the
        // window hears of success after the finishing and not when the last byte arrives.
        if (c.finish) c.finish(c.id, c.model_ref, c.target, c.want_mmproj);
        return;
      case types::JobState::Failed: {
        std::optional<std::string> note;
        {
          std::lock_guard lock(c.cells->mutex);
          // The hint is taken out as it is read, so it is reported once and a resumed download
          // starts without it.
          note = std::exchange(c.cells->write_failure, std::nullopt);
        }
        // Braced initialisers are evaluated left to right, so the reason is chosen before the note
        // is moved. A note present means "io", none means "pull_failed".
        events::InstallFailedPayload payload{c.id, note ? "io" : "pull_failed", std::move(note)};
        events::add_failure(payload, s.failure);
        emit(c.app, events::kFailed, payload.to_json());
        return;
      }
      case types::JobState::Cancelled:
        // A cancellation travels as a failed event, and the reason "cancelled" is what tells it
        // apart.
        emit(c.app, events::kFailed, events::InstallFailedPayload{c.id, "cancelled", std::nullopt}.to_json());
        return;
      case types::JobState::Paused: {
        events::InstallPausedPayload payload{c.id, 0, 0};
        {
          std::lock_guard lock(c.cells->mutex);
          // A failure's pause stands where the part file ends, which is where Resume continues; one whose whole
          // file could not be moved in place says why, as a failure would.
          if (s.failure) {
            // With the last progress at 700 of 1000 and 640 bytes kept, the pause reports 640 of
            // 1000. A pause without a failure reports 700 and leaves a stored hint where it is.
            c.cells->downloaded = s.failure->kept_bytes;
            payload.hint = std::exchange(c.cells->write_failure, std::nullopt);
          }
          payload.downloaded = c.cells->downloaded;
          payload.total = c.cells->total;
        }
        events::add_failure(payload, s.failure);
        emit(c.app, events::kPaused, payload.to_json());
        return;
      }
      // The remaining states emit nothing from here.
      default: return;
    }
  }
};

}  // namespace

// The callback owns the context, and with it the Finisher, for as long as the queue keeps the
// callback.
types::JobEventCallback make_event_callback(CallbackContext context) {
  return [handler = EventHandler{std::move(context)}](types::JobEvent event) { std::visit(handler, event); };
}

namespace {

// The phones' words for a failed finishing, which the window's row shows as a phone install's failure would.
std::string_view finish_reason(op::FinalizeError error) {
  return error == op::FinalizeError::no_target ? "invalid_input" : "io";
}

asio::awaitable<void> finish_phone_row(std::shared_ptr<runtime::AppHandle> app, std::weak_ptr<state::AppState> weak,
                                       std::string id, std::string model_ref, std::filesystem::path target,
                                       std::optional<std::string> projector_ref,
                                       std::function<void(bool)> finished) {
  // This starting value stands if the application state is already gone, and the row then ends as
  // failed with "invalid_input".
  std::expected<void, op::FinalizeError> done = std::unexpected(op::FinalizeError::no_target);
  if (auto state = weak.lock()) {
    auto context = state->models_install_context();
    // Let go before the wait, as in the window's finalisation, so that finishing a phone's row
    // does not hold the state.
    state.reset();
    done = co_await op::finish_phone_install(context, id, std::move(model_ref), std::move(target),
                                             std::move(projector_ref));
  }
  if (done) {
    emit(app, events::kDone, [&] {
      storage::json::Writer w;
      w.begin_object().key("id").string(id).end_object();
      return w.take();
    }());
  } else {
    log::warn(kTarget, "phone install's finishing failed", {{"install_id", id}});
    emit(app, events::kFailed,
         events::InstallFailedPayload{id, std::string(finish_reason(done.error())), std::nullopt}.to_json());
  }
  // Told after the window's event, with the same outcome, on success and on failure alike.
  if (finished) finished(done.has_value());
}

}  // namespace

// The window's mmproj flag is ignored, since a phone names its projector through projector_ref.
// The state is locked here just long enough to open the finishing, and is passed on weakly.
Finisher phone_finisher(asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                        std::weak_ptr<state::AppState> state, std::optional<std::string> projector_ref,
                        std::function<void(bool)> finished) {
  return [executor = std::move(executor), app = std::move(app), state = std::move(state),
          projector_ref = std::move(projector_ref), finished = std::move(finished)](
             std::string id, std::string model_ref, std::filesystem::path target, bool /*want_mmproj*/) {
    // Begun here, as the row completes and before its followers hear it, so that a phone following the row
    // waits for this finishing.
    op::PhoneFinishings::Outcome outcome;
    // begin reads the id, so it has to run before the id is moved into the coroutine below.
    // Without a state or a finishings table the outcome stays empty and just the finished callback
    // is told.
    if (auto s = state.lock(); s && s->phone_finishings) outcome = s->phone_finishings->begin(id);
    // One closure serves both endings: the coroutine calls it with its result, and the completion
    // handler calls it with false after an exception.
    auto told = [outcome, finished](bool installed) {
      if (outcome) (void)outcome->set(installed);
      if (finished) finished(installed);
    };
    asio::co_spawn(executor,
                   finish_phone_row(app, state, std::move(id), std::move(model_ref), std::move(target), projector_ref,
                                    told),
                   [told](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error(kTarget, "phone install's finishing failed", {{"error", ex.what()}});
                     }
                     // An exception can end the coroutine before it reports, and a phone waiting
                     // on this outcome would then wait on, so failure is told here.
                     told(false);
                   });
  };
}

// Builds the same callback a window install uses, with the phone's finishing in place of the
// window's.
types::JobEventCallback phone_row_callback(asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                                           std::weak_ptr<state::AppState> state, op::PhoneRow row,
                                           std::uint64_t downloaded, std::uint64_t total) {
  CallbackContext c;
  c.app = app;
  c.id = row.id;
  c.model_ref = row.model_ref;
  c.target = row.target;
  c.want_mmproj = false;
  // The cells start from the saved counts, so a pause that comes before any progress shows, say,
  // 300 of 1000 and not zeros. No lock is needed, as nobody else holds the cells yet.
  c.cells->downloaded = downloaded;
  c.cells->total = total;
  // The app pointer is moved here, so the copy into the context has to be made before this line.
  c.finish = phone_finisher(std::move(executor), std::move(app), std::move(state), std::move(row.projector_ref),
                            std::move(row.finished));
  return make_event_callback(std::move(c));
}

namespace {

// The enqueue task: runs after install_model has answered.
asio::awaitable<void> enqueue_task(std::shared_ptr<runtime::AppHandle> app,
                                   std::weak_ptr<state::AppState> weak, CheckedReference ref,
                                   bool want_mmproj, llm::Endpoints endpoints,
                                   std::optional<std::string> sha256) {
  // The task holds the state weakly until it runs; if the application has gone by then, it ends
  // without an event.
  auto state = weak.lock();
  if (!state) co_return;
  auto operation = state->models_install_context();
  // The window's own services name the hub (the program gives both doors the same).
  operation.hub = endpoints;
  // The steps below may wait on the hub, so the strong reference is given up once the operation
  // context is built.
  state.reset();
  auto context = co_await op::hub_of(operation);
  // The target the finalisation is handed: the one the job writes.
  auto target = co_await op::target_of(context, ref);
  // A default expected means success, so each branch that goes on from here has to assign it.
  std::expected<void, op::InstallError> queued;
  if (!target) {
    queued = std::unexpected(target.error());
  } else if (co_await op::installed_in_place(*target, ref)) {
    // A model already in place answers as installed; fetching it again would only replace it by itself.
    log::info(kTarget, "model already installed; not fetched again", {{"id_len", ref.id.size()}});
    // The window was already told "queued" for this id, so done closes the row without a job, a
    // finalisation or a test run.
    emit(app, events::kDone, events::id_payload(ref.id));
    co_return;
  } else {
    CallbackContext c;
    c.app = app;
    c.id = ref.id;
    c.model_ref = ref.model_ref;
    c.target = *target;
    c.want_mmproj = want_mmproj;
    // The finalisation later runs on the executor this task runs on, not on the thread that
    // delivers the job's events.
    const auto executor = co_await asio::this_coro::executor;
    c.finish = spawn_finalisation(executor, app, weak, endpoints);
    // The callback is complete before the download is queued, because events may arrive as soon as
    // the job exists.
    auto callback = make_event_callback(std::move(c));
    // The hub context is moved away here, after target_of has used it.
    queued = co_await op::queue_download(operation, ref, std::move(callback), std::move(context),
                                         std::move(sha256));
  }
  // Once queued, the callback does the reporting; the lines below serve a job that never got that
  // far.
  if (queued) co_return;
  const auto failure = enqueue_failure(queued.error(), ref.model_ref);
  log::warn(kTarget, "model enqueue failed", {{"reason", failure.reason}});
  emit(app, events::kFailed, events::InstallFailedPayload{ref.id, failure.reason, failure.hint}.to_json());
}

}  // namespace

// The answer is the install id, and whatever happens afterwards reaches the window as events under
// that id. An error is returned for a refused reference or a download already under way, and no
// event goes out for either.
asio::awaitable<std::expected<std::string, IpcError>> install_model(
    std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> state, std::string repo_or_url,
    std::optional<std::string> expected_sha256, std::optional<bool> download_mmproj,
    llm::Endpoints endpoints) {
  const auto settings = co_await settings_snapshot(*state);
  auto ref = check_reference(repo_or_url, settings.hf_api_enabled);
  if (!ref) co_return std::unexpected(ref.error());
  // The hub's file list gives it as 64 hex digits; anything else names no digest, and the hub's own (named
  // again with the download) is used instead.
  std::optional<std::string> sha256;
  if (expected_sha256) {
    sha256 = llm::server::download::normalized_sha256(*expected_sha256);
    if (!sha256)
      log::warn(kTarget, "expected digest is not a SHA-256; using the hub's",
                {{"length", expected_sha256->size()}});
  }
  // A file the queue already holds starts nothing new: its paused download goes on from its bytes, and one
  // that waits or runs is answered as such.
  using Taken = queued_rows::TakenRow::Kind;
  // Asked before "queued" is emitted and before anything is spawned, so one file does not get a
  // second row.
  const auto row = co_await op::take_up_queued(state->models_install_context(), *ref, op::Door::window);
  switch (row.kind) {
    case Taken::none: break;
    case Taken::in_progress: co_return std::unexpected(IpcError::Kind::install_in_progress);
    case Taken::resumed:
      emit(app, events::kQueued, events::InstallQueuedPayload{ref->id, ref->model_ref, ref->name}.to_json());
      co_return ref->id;
    case Taken::switched_off:
      // The row stays as it was; the window is told which switch holds it back, and the call still
      // answers with the id.
      install_queue::tell_switched_off(app, ref->id, row.origin, row.status, row.switch_name);
      co_return ref->id;
    case Taken::following: break;  // only a phone follows a row
  }
  // Emitted before the task is spawned, so the window knows the row before a done or failed event
  // can name it.
  emit(app, events::kQueued, events::InstallQueuedPayload{ref->id, ref->model_ref, ref->name}.to_json());
  log::info(kTarget, "model download enqueued", {{"id_len", ref->id.size()}});
  // Copied now because the reference is moved into the task below.
  const std::string id = ref->id;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 enqueue_task(app, state, std::move(*ref), download_mmproj.value_or(true),
                              std::move(endpoints), std::move(sha256)),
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
