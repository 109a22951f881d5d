#include "ipc/commands/models/lifecycle.hpp"

#include <cstdio>

#include "diagnostics/engine_log.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/runner/server_supervisor.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models.hpp"
#include "llm/engine.hpp"
#include "llm/engine/slot.hpp"
#include "llm/engine/swap.hpp"
#include "llm/events.hpp"
#include "llm/metadata.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/local_http.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "operations/image_warm.hpp"
#include "operations/models/activation.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::models::lifecycle {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace swap = llm::engine::swap;
using llm::engine::EngineStage;
using llm::engine::EngineStatus;

constexpr std::chrono::seconds kWarmConnectTimeout{5};
constexpr std::chrono::seconds kWarmTotalTimeout{90};

IpcError cancelled() { return IpcError::engine_load_failed("cancelled", std::nullopt); }

// The window's words for a failed switch.
IpcError window_error(const operations::models::SwitchFailed& failed) {
  using operations::models::SwitchError;
  switch (failed.kind) {
    case SwitchError::unservable:
    case SwitchError::load_failed: return IpcError::engine_load_failed(failed.cause.code, failed.cause.message);
    case SwitchError::not_found: return IpcError::Kind::invalid_input;
    case SwitchError::cancelled: return cancelled();
    case SwitchError::busy:  // not with a waited lock
    case SwitchError::spawn_failed:
    case SwitchError::no_state: return IpcError::Kind::backend_unreachable;
    case SwitchError::timed_out: return IpcError::Kind::engine_load_timeout;
  }
  return IpcError::Kind::backend_unreachable;
}

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

asio::awaitable<std::optional<fs::path>> resolve(state::AppState& s, const std::string& id) {
  const auto settings = co_await settings_snapshot(s);
  co_return co_await runtime::blocking([&] {
    return llm::server::sidecar::resolve_model_path(llm::server::sidecar::ModelPlaces::of(settings), id);
  });
}

// The engine's view of the state and the window, kept alive for the command's run.
struct Engine {
  std::shared_ptr<const llm::engine::EngineContext> cells;
  llm::engine::App app;

  Engine(const std::shared_ptr<runtime::AppHandle>& window, const state::AppState& s)
      : cells(std::make_shared<const llm::engine::EngineContext>(s.engine_context())), app{window, cells} {}

  asio::awaitable<void> publish(EngineStatus status) const {
    co_await llm::engine::set_engine_status(app, cells->engine_status, std::move(status));
  }
  asio::awaitable<void> publish_failed(std::string error) const {
    auto status = EngineStatus::failed(std::move(error));
    co_await publish(std::move(status));
  }
};

void warm_trace(const std::string& line) {
  // Outside the logger on purpose: these lines must reach standard error even with logging filtered.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

asio::awaitable<void> engine_record(const fs::path& logs, std::string kind, std::string model, std::string token,
                                    std::string text) {
  co_await runtime::blocking([&] { diagnostics::engine_log::append_failure(logs, kind, model, token, text); });
}

asio::awaitable<void> persist_active_id(state::AppState& s, const std::string& id, std::string_view failure_message) {
  std::function<void(config::DesktopSettings&)> change = [&id](config::DesktopSettings& st) {
    st.active_llm_model_id = id;
  };
  auto saved = co_await state::update_settings(s, std::move(change));
  if (!saved) log::warn(kTarget, failure_message, {{"error", saved.error().text()}});
}

// ---- remove_model ----

asio::awaitable<Outcome> remove_model(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                      std::string id) {
  if (!check_text(id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  auto deleted = co_await llm::server::sidecar::delete_model_file_async(
      llm::server::sidecar::ModelPlaces::of(settings), id, s->running_model_path, s->llama_server_child);
  if (!deleted) {
    if (deleted.error().kind == llm::BackendError::Kind::model_not_found)
      co_return std::unexpected(IpcError::Kind::invalid_input);
    log::warn(kTarget, "remove_model: model file not deleted", {{"error", deleted.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  co_await emit_model_list(app, s);
  co_return "null";
}

// ---- rename_model ----

asio::awaitable<Outcome> rename_model(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                      std::string id, std::string label) {
  if (!check_text(id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto checked = check_label(label);
  if (!checked) co_return std::unexpected(checked.error());
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::invalid_input);

  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  llm::server::sidecar::SidecarEdit edit = [model = *path, label = *checked](
                                               std::optional<llm::server::sidecar::ModelSidecar> current) {
    auto sidecar = llm::metadata::sidecar_or_fresh(model, std::move(current));
    sidecar.user_label = label;
    return std::optional(std::move(sidecar));
  };
  auto written = co_await llm::server::sidecar::update_sidecar_async(*path, std::move(edit));
  co_await emit_model_list(app, s);
  log::info(kTarget, "model renamed", {{"id_len", id.size()}});
  // The list went out either way; the page must still learn that the label was not kept.
  if (!written) co_return std::unexpected(IpcError::Kind::io_error);
  co_return "null";
}

// ---- set_active_model ----

asio::awaitable<Outcome> set_active_model(std::shared_ptr<runtime::AppHandle> app,
                                          std::shared_ptr<state::AppState> s, std::string id) {
  namespace op = operations::models;
  if (!check_text(id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto context = s->models_context();
  op::SetActive request{.id = id, .door = op::Door::window, .window = app, .request_id = std::nullopt};
  auto switched = co_await op::set_active_model(context, request);
  if (!switched) co_return std::unexpected(window_error(switched.error()));
  co_await op::announce(context, request);
  co_return "null";
}

// ---- warm_llm ----

asio::awaitable<Outcome> warm_llm(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                  std::string id) {
  // Ids may hold newlines: only the length goes out.
  warm_trace("[QUORVA-WARM] entry id_len=" + std::to_string(id.size()));
  log::error(kTarget, "[QUORVA-WARM] entry", {{"id_len", id.size()}});
  if (id.empty() || id.size() > kMaxIdBytes) {
    warm_trace("[QUORVA-WARM] reject: invalid input (empty or too long)");
    co_return std::unexpected(IpcError::Kind::invalid_input);
  }
  if (!check_text(id, kMaxIdBytes)) {
    warm_trace("[QUORVA-WARM] reject: control char in id");
    co_return std::unexpected(IpcError::Kind::invalid_input);
  }
  const auto& options = s->engine_record();
  const fs::path logs = options.endpoints.resolved_logs_dir();
  co_await engine_record(logs, "warm_llm_started", id, "started", "");
  // The user's Load now or Retry: an engine that waits for a change looks again.
  llm::engine::wake_watcher(s->engine_watcher_wake);

  const Engine engine(app, *s);
  const auto& cells = *engine.cells;
  // Held to the last status: no other switch, and no engine start, replaces the server meanwhile.
  std::optional<swap::Hold> hold;
  if (cells.switch_lock) hold = co_await cells.switch_lock->lock();

  const auto previous = co_await read_copy(cells.active_llm_model_id);
  const auto path = co_await resolve(*s, id);
  // An unload stays in force for an id that names nothing: the watcher must not start another model.
  if (!path) co_return std::unexpected(IpcError::Kind::invalid_input);
  // A file that cannot serve is refused while the running server still serves, and an unload stays.
  if (auto refused = co_await runtime::blocking([&] { return swap::unservable(*path); })) {
    log::warn(kTarget, "warm_llm: engine load failed", {{"reason", refused->code}, {"has_stderr", false}});
    co_return std::unexpected(IpcError::engine_load_failed(refused->code, refused->message));
  }
  cells.llm_unloaded->store(false);
  const std::string path_text = path->string();

  // Only our own live child serving the file makes a restart needless (a failed active model is retried).
  int ours = -1;
  if (previous == id && co_await swap::serves_path(cells, *path)) {
    if (auto child = co_await llm::engine::slot::current_child(cells.llama_server_child)) ours = child->pid;
  }
  if (ours < 0) {
    const auto previous_path = co_await read_copy(cells.running_model_path);
    swap::ReplaceOptions how;
    how.capture = true;
    how.active_id = id;
    how.on_spawn_failure = [&](const runtime::process::SpawnError& error) -> asio::awaitable<void> {
      const bool missing = error.kind == runtime::process::SpawnError::Kind::not_found;
      std::string text = std::string("spawn_serve_detached_capturing returned: ") +
                         (missing ? "BinaryNotFound" : "SpawnFailed");
      co_await engine_record(logs, "warm_llm_spawn_failed", path_text, "backend_unreachable", std::move(text));
      co_await engine.publish_failed("model_load_failed");
    };
    auto started = co_await swap::replace_server(cells, options, *path, std::move(how));
    if (!started) co_return std::unexpected(IpcError::Kind::backend_unreachable);
    ours = started->pid;
    {
      // Told only while the server is still ours, under its slot: an unload that came first has already
      // said "unloaded", and one that comes next says it after this.
      auto slot = co_await cells.llama_server_child->lock();
      if (!slot->has_value() || (*slot)->pid() != ours) co_return std::unexpected(cancelled());
      co_await engine.publish(EngineStatus::of(false, 75, EngineStage::warming));
    }
    co_await persist_active_id(*s, id, "warm_llm: failed to persist active_llm_model_id");

    auto loaded = co_await swap::await_load(cells, options, *started, *path, "warm_llm");
    if (loaded.outcome == swap::LoadOutcome::cancelled) co_return std::unexpected(cancelled());
    if (loaded.outcome == swap::LoadOutcome::failed) {
      // Exited before it was ready: a failed load, said at once, and the previous model comes back.
      const auto& failure = loaded.failure;
      log::warn(kTarget, "warm_llm: engine load failed", {{"reason", failure.code}, {"has_stderr", true}});
      co_await engine.publish(
          EngineStatus::failed_with_detail(failure.code, failure.message).for_model(id, swap::shown_file_name(*path)));
      swap::Publish publish = [engine](EngineStatus status) -> asio::awaitable<void> {
        co_await engine.publish(std::move(status));
      };
      co_await swap::restore_previous(cells, options, previous, previous_path, std::move(hold), std::move(publish));
      co_return std::unexpected(IpcError::engine_load_failed(failure.code, failure.message));
    }
    if (loaded.outcome == swap::LoadOutcome::timed_out) {
      auto slot = co_await cells.llama_server_child->lock();
      if (!slot->has_value() || (*slot)->pid() != ours) co_return std::unexpected(cancelled());
      std::optional<runtime::process::Child> child = std::move(*slot);
      slot->reset();
      const auto drained = co_await llm::server::spawn::stop_and_drain(*child, std::move(started->capture));
      {
        auto running = co_await cells.running_model_path->write();
        running->reset();
      }
      {
        auto active = co_await cells.active_llm_model_id->write();
        *active = previous;
      }
      const auto failure =
          llm::server::errors::classify_start_failure(drained.full, path->filename().string(), drained.paths);
      // llama-server always prints its banner: a load is silent when no line says what went wrong.
      const bool telling = !llm::server::errors::first_telling_line(drained.full, 200, drained.paths).empty();
      log::warn(kTarget, "warm_llm: engine load failed", {{"reason", failure.code}, {"has_stderr", telling}});
      co_await engine_record(logs, "warm_llm", path_text, failure.code, drained.full);
      const bool plain_timeout = !telling && failure.code == "model_load_failed";
      std::string published = plain_timeout ? std::string("engine_load_timeout") : failure.code;
      co_await engine.publish(EngineStatus::failed(std::move(published)).for_model(id, swap::shown_file_name(*path)));
      slot.unlock();
      if (plain_timeout) co_return std::unexpected(IpcError::Kind::engine_load_timeout);
      std::optional<std::string> hint;
      if (!failure.message.empty()) hint = failure.message;
      co_return std::unexpected(IpcError::engine_load_failed(failure.code, std::move(hint)));
    }
    const auto so_far = started->capture.snapshot();
    if (!so_far.empty()) co_await engine_record(logs, "warm_llm_ok", path_text, "success", so_far);
    started->capture = {};
    llm::engine::mark_own_pick(cells, std::nullopt);
  }
  {
    auto slot = co_await cells.llama_server_child->lock();
    if (!slot->has_value() || (*slot)->pid() != ours) co_return std::unexpected(cancelled());
    co_await engine.publish(EngineStatus::of(false, 90, EngineStage::warming));
  }

  llm::server::local_http::Request pass;
  pass.port = options.endpoints.port;
  pass.path = "/completion";
  pass.json_body = warm_pass_body();
  pass.connect_timeout = kWarmConnectTimeout;
  pass.total_timeout = kWarmTotalTimeout;
  auto answer = co_await llm::server::local_http::perform_async(std::move(pass));
  if (!answer && answer.error().setup) {
    co_await engine.publish_failed("model_load_failed");
    co_return std::unexpected(IpcError::Kind::backend_unreachable);
  }
  if (!co_await swap::still_ours(cells, ours)) co_return std::unexpected(cancelled());
  if (!answer) {
    std::string text = "POST /completion transport error: " + answer.error().text;
    co_await engine_record(logs, "warm_llm_warm_pass_send_failed", id, "backend_unreachable", std::move(text));
    co_await engine.publish_failed("model_load_failed");
    co_return std::unexpected(IpcError::Kind::backend_unreachable);
  }
  if (!answer->success()) {
    const auto body = diagnostics::text::first_chars(answer->body, kWarmBodyChars);
    std::string text =
        "POST /completion returned " + llm::status_with_reason(answer->status) + "\nbody: " + std::string(body);
    co_await engine_record(logs, "warm_llm_warm_pass_http_error", id, "backend_unreachable", std::move(text));
    co_await engine.publish_failed("model_load_failed");
    co_return std::unexpected(IpcError::Kind::backend_unreachable);
  }
  co_await engine.publish(EngineStatus::of(true, 100, EngineStage::ready));
  log::info(kTarget, "warm_llm: pass complete", {{"id_len", id.size()}});
  co_return "null";
}

// ---- unload_active_model ----

asio::awaitable<Outcome> unload_active_model(std::shared_ptr<runtime::AppHandle> app,
                                             std::shared_ptr<state::AppState> s, std::string kind) {
  if (kind == "llm") {
    s->llm_unloaded->store(true);
    {
      // Not the switch lock: a load in progress is ended here, and its switch steps aside.
      auto slot = co_await s->llama_server_child->lock();
      std::optional<runtime::process::Child> old = std::move(*slot);
      slot->reset();
      if (old && old->valid()) {
        try {
          (void)co_await old->kill_and_wait();
        } catch (...) {
          // The guard's destructor still kills and reaps it.
        }
      }
      // Again under the slot: a switch that stored its child before we took it cleared the flag.
      s->llm_unloaded->store(true);
    }
    {
      auto running = co_await s->running_model_path->write();
      running->reset();
    }
    {
      auto active = co_await s->active_llm_model_id->write();
      active->reset();
    }
    const Engine engine(app, *s);
    co_await engine.publish(EngineStatus::of(false, 0, EngineStage::unloaded));
    nlohmann::json message = nlohmann::json::object();
    message["id"] = "";
    message["type"] = "active_model_changed";
    broadcast(*s, std::move(message));
    emit(app, llm::events::kActiveModelChanged, R"({"id":""})");
    log::info(kTarget, "active LLM unloaded from memory", {{"target", "ipc.models"}});
    co_return "null";
  }
  if (kind == "image") {
    // A named task: g++ 12 mishandles a class-type temporary inside a co_await expression.
    auto tear_down = [image = s->image_context] { image::runner::server_supervisor::teardown_blocking(*image); };
    co_await runtime::blocking(std::move(tear_down));
    {
      auto active = co_await s->active_image_model_id->write();
      active->reset();
    }
    operations::image_warm::broadcast_image_warm_changed(
        s->peer_broadcast, "", image::runner::server_supervisor::ImageWarmState::idle);
    nlohmann::json message = nlohmann::json::object();
    message["model_id"] = nullptr;
    message["type"] = "active_image_model_changed";
    broadcast(*s, std::move(message));
    log::info(kTarget, "active image model unloaded from memory", {{"target", "ipc.models"}});
    co_return "null";
  }
  co_return std::unexpected(IpcError::Kind::invalid_input);
}

}  // namespace

std::expected<std::string, IpcError> check_label(std::string_view label) {
  const auto trimmed = diagnostics::text::trim(label);
  if (trimmed.empty()) return std::unexpected(IpcError::Kind::invalid_input);
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos ||
      trimmed.find("..") != std::string_view::npos)
    return std::unexpected(IpcError::Kind::invalid_input);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto c = diagnostics::text::decode(trimmed, pos);
    if (!c.valid || diagnostics::text::is_control(c.code_point)) return std::unexpected(IpcError::Kind::invalid_input);
    pos += c.length;
    if (++chars > kMaxLabelChars) return std::unexpected(IpcError::Kind::invalid_input);
  }
  return std::string(trimmed);
}

std::string warm_pass_body() { return R"({"n_predict":1,"prompt":" ","stream":false,"temperature":0.0,"top_k":1})"; }

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;
  list.task(51, "remove_model", &remove_model, app, state, text("id"));
  list.task(52, "rename_model", &rename_model, app, state, text("id"), text("label"));
  list.task(53, "set_active_model", &set_active_model, app, state, text("id"));
  list.task(55, "warm_llm", &warm_llm, app, state, text("modelId"));
  list.task(56, "unload_active_model", &unload_active_model, app, state, text("kind"));
}

}  // namespace quorva::ipc::commands::models::lifecycle
