/*
 * Serves the phones' requests about language models: listing, switching, installing and deleting,
 * and restarts an engine that was unloaded. Handlers validate the frame, take a context from the
 * weakly held application state, drop the state again and await the operation. An install outlives
 * its request: the handler queues an acceptance and spawns a task that reads download items from a
 * channel, reports to the window and the phone, and then finalizes the model file. Changes that
 * concern other phones are broadcast to them or announced by the operations. Failures reach the
 * phone as short reason codes.
 */
#include "network/bridge/handlers/models.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/curated_fit.hpp"
#include "llm/engine.hpp"
#include "llm/engine/swap.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/hf.hpp"
#include "llm/server/download.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "operations/models/activation.hpp"
#include "operations/models/install.hpp"
#include "runtime/blocking.hpp"
#include "downloads/queue.hpp"
#include "storage/json.hpp"

namespace quorva::network::bridge::handlers::models {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using llm::engine::status::EngineStage;
using llm::engine::status::EngineStatus;

namespace {

// The guard is released on return, so no settings lock is held during the disk or network work
// that follows.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// Null covers a context without a handle cell as well as a cell that is still empty.
std::shared_ptr<runtime::AppHandle> window_of(const BridgeRuntimeContext& context) {
  if (!context.app_handle) return nullptr;
  auto handle = context.app_handle->get();
  return handle ? *handle : nullptr;
}

// The model file of an id, from the live settings' model places. Blocking work on the pool.
asio::awaitable<std::optional<fs::path>> resolve(const BridgeRuntimeContext& context, const std::string& id) {
  // The copy lives in this coroutine's frame until the pool has answered, which is why the lambda
  // may refer to it and to `id`.
  const auto settings = co_await read_copy(context.settings);
  co_return co_await runtime::blocking([&] {
    return llm::server::sidecar::resolve_model_path(llm::server::sidecar::ModelPlaces::of(settings), id);
  });
}

}  // namespace

bool valid_model_id(std::string_view id) {
  // The limit counts bytes, not characters. Valid UTF-8 is settled first because the scan below
  // recognises two-byte control characters by their lead byte.
  if (id.empty() || id.size() > kMaxModelIdBytes || !storage::json::is_valid_utf8(id)) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are 0xC2 0x80 .. 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Does nothing without a window or an application state, so callers can report each stage without
// checking for either.
asio::awaitable<void> set_renderer_engine_status(const BridgeRuntimeContext& context, EngineStatus status) {
  auto window = window_of(context);
  if (!window) co_return;
  auto state = context.state.lock();
  if (!state) co_return;
  const auto cells = state->engine_context();
  // The contexts were taken by value; letting go of the state here keeps this coroutine from
  // holding the application alive while it publishes.
  state.reset();
  co_await llm::engine::publish_if_window(std::move(window), cells, std::move(status));
}

// Restarts the engine for a request that finds it unloaded. It takes the switch lock, claims the
// flag, resolves the model file, replaces the server and waits for it to be ready, telling the
// window about the stages and the failures after the claim. `not_needed` means there was nothing
// to restart or another caller claimed it first.
asio::awaitable<RewarmOutcome> rewarm_unloaded_for_inference(const BridgeRuntimeContext& context,
                                                             std::string model_id) {
  if (!context.llm_unloaded->load()) co_return RewarmOutcome::not_needed;
  auto state = context.state.lock();
  if (!state) co_return RewarmOutcome::failed;
  const auto cells = state->engine_context();
  const auto options = state->engine_record();
  state.reset();
  // Taken without waiting: if another switch is under way, the caller hears `busy` at once. The
  // hold lives until the coroutine returns, so no other switch using this lock can begin between
  // the server's start and its readiness.
  auto hold = llm::engine::swap::try_hold(cells.switch_lock);
  if (!hold) co_return RewarmOutcome::busy;
  // One exchange: of two phones that both saw the flag, only one restarts the engine.
  if (!context.llm_unloaded->exchange(false)) co_return RewarmOutcome::not_needed;
  log::info(kTarget, "bridge: re-warming unloaded engine for inference request", {{"model_id_len", model_id.size()}});

  // The lookup comes before the server is replaced, so an id without a file costs no engine start.
  const auto path = co_await resolve(context, model_id);
  if (!path) {
    log::warn(kTarget, "bridge: re-warm aborted \u2014 model path unresolved", {{"model_id_len", model_id.size()}});
    co_await set_renderer_engine_status(context, EngineStatus::failed("model_not_found"));
    co_return RewarmOutcome::failed;
  }
  auto started = co_await llm::engine::swap::replace_server(cells, options, *path, true);
  if (!started) {
    log::warn(kTarget, "bridge: re-warm spawn failed", {{"error", started.error().text()}});
    co_await set_renderer_engine_status(context, EngineStatus::failed("model_load_failed"));
    co_return RewarmOutcome::failed;
  }
  {
    // The active id is recorded once the new server has started, before it is ready. The block
    // ends the write lock so that readers need not wait through the loading.
    auto active = co_await context.active_llm_model_id->write();
    *active = model_id;
  }
  co_await set_renderer_engine_status(context, EngineStatus::of(false, 75, EngineStage::warming));
  // Starting the process is not enough: the model must have loaded before inference can use it.
  // Any outcome other than `ready` is reported to the window as a timeout.
  if (co_await llm::engine::swap::wait_ready(*started, options) != llm::server::health::ReadyOutcome::ready) {
    log::warn(kTarget, "bridge: re-warm timed out waiting for /health", {{"model_id_len", model_id.size()}});
    co_await set_renderer_engine_status(context, EngineStatus::failed("engine_load_timeout"));
    co_return RewarmOutcome::failed;
  }
  co_await set_renderer_engine_status(context, EngineStatus::of(true, 100, EngineStage::ready));
  log::info(kTarget, "bridge: re-warm complete \u2014 engine ready", {{"model_id_len", model_id.size()}});
  co_return RewarmOutcome::engine_ready;
}

asio::awaitable<framing::Result<>> handle_list_models(router::Request request) {
  std::vector<llm::ModelInfo> listed;
  std::optional<std::string> active;
  // Without an application state both the list and the active id stay empty, and the phone gets an
  // ordinary reply with no models.
  if (auto state = request.context.state.lock()) {
    const auto operation = state->models_context();
    state.reset();
    auto found = co_await operations::models::list_models(operation);
    listed = std::move(found.models);
    active = std::move(found.active);
  }
  json entries = json::array();
  // The list is moved into the conversion, which also receives the active id; `listed` must not be
  // used after this.
  for (auto& e : llm::server::scan::phone_model_entries(std::move(listed), active)) entries.push_back(std::move(e));
  json payload = json::object();
  payload["models"] = std::move(entries);
  auto frame = reply::ok(request.request_id, "list_models_reply", std::move(payload));
  co_return co_await framing::push_json(request.outbound, std::move(frame));
}

asio::awaitable<framing::Result<>> handle_list_curated_llm_models(router::Request request) {
  llm::Endpoints hardware;
  // The probe uses the endpoints from the engine's installer record, or default ones when the
  // state is gone.
  if (auto state = request.context.state.lock()) hardware = state->engine_record().installer.hardware;
  const auto caps = co_await llm::hardware::probe(std::move(hardware));
  const auto sections = llm::curated_fit::curated_for_host(caps);
  std::size_t count = 0;
  // Adds up the models of all sections for the log record only; sections of 3 and 4 models are
  // logged as 2 sections and 7 models.
  for (const auto& s : sections) count += s.models.size();
  log::info(kTarget, "bridge: list_curated_llm_models reply",
            {{"rid", request.request_id ? *request.request_id : std::string("-")},
             {"sections", sections.size()},
             {"models", count}});
  json payload = json::object();
  // The sections come as JSON text; parsing them makes them a nested array or object in the reply
  // instead of one long string.
  payload["sections"] = json::parse(llm::curated_fit::sections_json(sections));
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "list_curated_llm_models_reply", payload));
}

namespace {

// The phones' words for a failed switch.
std::string_view phone_reason(operations::models::SwitchError error) {
  using operations::models::SwitchError;
  switch (error) {
    case SwitchError::not_found: return "model_not_found";
    case SwitchError::busy: return "model_swap_in_flight";
    case SwitchError::cancelled: return "cancelled";
    // Both mean to the phone that the model did not load, so they share a code.
    case SwitchError::spawn_failed:
    case SwitchError::no_state: return "model_load_failed";
    case SwitchError::timed_out: return "model_load_timeout";
  }
  return "model_load_failed";
}

}  // namespace

// Switches the active language model for a phone. The id is checked before the state is touched,
// the switch itself is awaited, and the phone's reply then follows its outcome; only a successful
// switch is announced.
asio::awaitable<framing::Result<>> handle_set_active_model(router::Request request) {
  namespace op = operations::models;
  const auto& context = request.context;
  const auto& rid = request.request_id;
  auto refuse = [&](std::string_view reason) {
    return framing::push_json(request.outbound, reply::err_reason(rid, "set_active_model_error", reason));
  };

  const auto it = request.frame.find("id");
  if (it == request.frame.end() || !it->is_string()) co_return co_await refuse("invalid_input");
  const std::string id = it->get<std::string>();
  if (!valid_model_id(id)) co_return co_await refuse("invalid_input");

  auto state = context.state.lock();
  if (!state) co_return co_await refuse(phone_reason(op::SwitchError::no_state));
  const auto operation = state->models_context();
  state.reset();
  // The request has no window of its own, so the operation is told the door it came through and
  // the phone's request id. The same record is used again for the announcement.
  op::SetActive ask{.id = id, .door = op::Door::phone, .window = nullptr, .request_id = rid};
  auto switched = co_await op::set_active_model(operation, ask);
  if (!switched) co_return co_await refuse(phone_reason(switched.error()));

  json payload = json::object();
  payload["id"] = id;
  auto frame = reply::ok(rid, "set_active_model_reply", std::move(payload));
  auto replied = co_await framing::push_json(request.outbound, std::move(frame));
  // The phone that asked must have its reply queued before the announcement; if that fails, the
  // push error is returned and nothing is announced.
  if (!replied) co_return replied;
  co_await op::announce(operation, ask);
  co_return framing::Result<>{};
}

// Accepts "repository:file" and returns it trimmed, or none. " org/repo:dir/model.gguf " becomes
// "org/repo:dir/model.gguf", while "org/repo" alone is refused for lack of a colon. The result is
// the form from which the target path and the install id are later derived.
std::optional<std::string> validate_model_ref(std::string_view input) {
  const auto trimmed = diagnostics::text::trim(input);
  if (trimmed.empty() || trimmed.size() > kMaxModelRefBytes || diagnostics::text::has_control(trimmed))
    return std::nullopt;
  // The split is at the first colon; a further one stays in the file part, where the file path
  // check judges it.
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto repo = trimmed.substr(0, colon);
  const auto file = trimmed.substr(colon + 1);
  if (file.empty() || !llm::hf::is_valid_repo_id(repo) || !llm::hf::is_valid_file_path(file)) return std::nullopt;
  std::string out(repo);
  out += ':';
  out += file;
  return out;
}

std::string sanitize_install_id(std::string_view text) { return llm::server::sidecar::sanitize_stem(text); }

// Kinds that call for the same message to the phone share one code. The switch names each kind
// without a default, so a compiler can warn when one is added.
std::string_view install_failure_code(const llm::BackendError& error) {
  using Kind = llm::BackendError::Kind;
  switch (error.kind) {
    case Kind::not_configured:
    case Kind::unreachable: return "ollama_unreachable";
    case Kind::model_not_found: return "model_not_found";
    case Kind::unsupported: return "unsupported_model";
    case Kind::too_large: return "model_too_large";
    case Kind::model_load_failed:
    // These two leave the switch and take the general code below, as does a value outside the
    // enumerators.
    case Kind::internal: break;
  }
  return "model_load_failed";
}

// Lets a progress report through only when the whole percent differs from the last one passed on.
// With a total of 2000, a count of 10 gives 0, 19 gives none and 20 gives 1. The test is for a
// difference, not an increase, so a count that falls back to a lower percent is reported too.
std::optional<std::uint64_t> ProgressGate::due(std::uint64_t downloaded, std::uint64_t total) {
  // An unknown total has no percentage, and the division below would be by zero.
  if (total == 0) return std::nullopt;
  std::uint64_t scaled = 0;
  // Multiplying by 100 can exceed 64 bits for huge counts; the product is then held at the maximum
  // instead of wrapping round to a small percent.
  if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &scaled)) scaled = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t percent = scaled / total;
  if (last_ && *last_ == percent) return std::nullopt;
  last_ = percent;
  return percent;
}

asio::awaitable<framing::Result<>> bridge_install_failed(const framing::OutboundSender& outbound,
                                                         const std::optional<std::string>& request_id,
                                                         std::string_view reason) {
  co_return co_await framing::push_json(outbound, reply::err_reason(request_id, "install_model_failed", reason));
}

// Describes an installed model file to the phones, from its size, its name and its sidecar. It
// touches the disk, so callers on the network executor should run it on the blocking pool, as the
// install does.
json model_added_frame(const fs::path& model_path, std::string_view install_id) {
  std::error_code ec;
  const auto size = fs::file_size(model_path, ec);
  // A size that cannot be read is sent as 0 rather than failing the announcement of a model that
  // is already in place.
  const std::uint64_t size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  const auto sidecar = llm::server::sidecar::read_sidecar(model_path);
  // The sidecar's id takes precedence; the install id stands in only when there is no sidecar.
  std::string model_id = sidecar ? sidecar->id : std::string(install_id);
  std::string display = llm::metadata::filename::file_stem_lossy(model_path);
  if (display.empty()) display = model_id;
  bool vision = false;
  if (sidecar) {
    vision = sidecar->vision_embedded;
    std::error_code missing;
    // A projector path counts only while its file exists. The error code form keeps a failed
    // lookup from throwing; it leaves `vision` false.
    if (!vision && sidecar->mmproj_path) vision = fs::exists(*sidecar->mmproj_path, missing);
  }
  json frame = json::object();
  // Without a sidecar, or with one that leaves the point open, the model is announced as not
  // supporting audio; the same goes for thinking below.
  frame["audio"] = sidecar ? sidecar->audio_supported.value_or(false) : false;
  frame["display_name"] = std::move(display);
  frame["kind"] = "llm";
  frame["model_id"] = std::move(model_id);
  frame["size_bytes"] = size_bytes;
  frame["thinking"] = sidecar ? sidecar->thinking_supported.value_or(false) : false;
  frame["type"] = "model_added";
  frame["vision"] = vision;
  return frame;
}

namespace {

// What one phone-started install carries; the task owns it. The phone may go away: its frames then stop,
// everything else of the install goes on.
struct InstallTask {
  std::string install_id;
  std::string model_ref;
  // Optional companion file, passed on to the finalizing step; the download job is built from
  // `model_ref` alone.
  std::optional<std::string> mmproj_ref;
  std::optional<std::string> request_id;
  framing::OutboundSender outbound;
  runtime::PeerBroadcast peers;
  std::shared_ptr<runtime::AppHandle> window;
  // Its download directory gives the target path both in the handler's check for a running
  // download and in the finalizing step, so the two must use the same hub.
  llm::server::download::HubContext hub;
  operations::models::InstallContext operation;
  // Set by the first failed push and never reset within the task, so later frames are not even
  // tried.
  bool phone_gone = false;
};

void emit_window(const std::shared_ptr<runtime::AppHandle>& window, std::string_view event,
                 const nlohmann::ordered_json& payload) {
  // Text that is not valid UTF-8 is written with replacement characters; the default handler would
  // throw out of the install task instead.
  if (window) (void)window->emit(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Queues one frame of the install while the phone is there; false once it is gone.
asio::awaitable<bool> tell_phone(InstallTask& t, json frame) {
  if (t.phone_gone) co_return false;
  auto sent = co_await framing::push_json(t.outbound, std::move(frame));
  if (!sent) {
    t.phone_gone = true;
    log::info(kTarget, "bridge install: phone gone, the install goes on", {{"install_id", t.install_id}});
  }
  co_return !t.phone_gone;
}

// The window is told whether or not the phone is still there. The code is the same for both, so
// the desktop and the phone show one cause.
asio::awaitable<void> fail_install(InstallTask& t, std::string_view code) {
  log::warn(kTarget, "bridge install failed", {{"install_id", t.install_id}, {"reason", code}});
  emit_window(t.window, "model_install:failed", framing::LocalInstallFailed{t.install_id, std::string(code)}.to_json());
  if (!t.phone_gone) {
    auto sent = co_await bridge_install_failed(t.outbound, t.request_id, code);
    if (!sent) t.phone_gone = true;
  }
}

json with_id(const std::string& install_id) {
  json payload = json::object();
  payload["id"] = install_id;
  return payload;
}

// Completes a downloaded install. The order matters: the operation has to finish the model's files
// before the window hears "done", and the description broadcast to the phones is read from those
// files. The phone that asked gets its own final frame last.
asio::awaitable<void> finalize(InstallTask& t) {
  namespace op = operations::models;
  auto target = llm::server::hf_ref::target_path_for_ref(t.model_ref, t.hub.download_dir);
  if (!target) co_return co_await fail_install(t, "invalid_input");
  const fs::path model_path = *target;
  op::Finalize request;
  request.door = op::Door::phone;
  request.install_id = t.install_id;
  request.model_ref = t.model_ref;
  request.target = model_path;
  request.projector_ref = t.mmproj_ref;
  request.hub = t.hub;
  const auto done = co_await op::finalize_install(t.operation, std::move(request));
  // A missing target goes back to the reference the phone gave, hence "invalid_input"; the other
  // failures are reported as "io".
  if (!done) co_return co_await fail_install(t, done.error() == op::FinalizeError::no_target ? "invalid_input" : "io");
  storage::json::Writer written;
  written.begin_object().key("id").string(t.install_id).end_object();
  if (t.window) (void)t.window->emit("model_install:done", written.take());

  // The file and sidecar are read on the pool. Capturing by reference works because this coroutine
  // waits here until the frame is built.
  const auto added = co_await runtime::blocking([&] { return model_added_frame(model_path, t.install_id); });
  const std::uint64_t size = added["size_bytes"].get<std::uint64_t>();
  (void)t.peers.send(added);
  log::info(kTarget, "bridge: model_added broadcast sent",
            {{"id_len", added["model_id"].get_ref<const std::string&>().size()}, {"size_mb", size / (1024 * 1024)}});
  json frame = reply::ok(t.request_id, "install_model_done", with_id(t.install_id));
  (void)co_await tell_phone(t, std::move(frame));
}

// Runs detached, so it takes the task by value: the request that started it is finished long
// before the download is.
asio::awaitable<void> run_bridge_model_download(InstallTask t) {
  auto job = llm::server::download::build_gguf_job(t.model_ref, t.install_id, t.hub);
  if (!job) co_return co_await fail_install(t, "model_load_failed");
  // The channel is bounded, so the number of unread progress items stays limited however fast they
  // are produced.
  auto [tx, rx] = runtime::make_channel<llm::server::download::DownloadItem>(kInstallProgressCapacity);
  auto executor = co_await asio::this_coro::executor;
  // The orchestrator runs as a coroutine of its own and owns the sending end, while this one
  // reads. Awaiting it here instead would leave nobody to empty the channel.
  asio::co_spawn(executor, llm::server::download::run_orchestrator(std::move(*job), std::move(tx)), asio::detached);

  ProgressGate gate;
  while (auto item = co_await rx.receive()) {
    // An item is either an error or a chunk. Testing for the error first makes the `std::get`
    // below valid.
    if (const auto* error = std::get_if<llm::BackendError>(&*item))
      co_return co_await fail_install(t, install_failure_code(*error));
    const auto& chunk = std::get<llm::server::download::DownloadChunk>(*item);
    // A chunk can carry an error of its own; unlike a backend error, it is given one fixed code.
    if (chunk.error) co_return co_await fail_install(t, "pull_failed");
    // Only the presence of a value counts here, so the first report at 0 percent passes as well.
    // The frames carry the raw byte counts, not the percent.
    if (gate.due(chunk.downloaded, chunk.total)) {
      emit_window(t.window, "model_install:progress",
                  framing::LocalInstallProgress{t.install_id, chunk.downloaded, chunk.total, std::nullopt}.to_json());
      json payload = with_id(t.install_id);
      payload["downloaded"] = chunk.downloaded;
      payload["total"] = chunk.total;
      json frame = reply::ok(t.request_id, "install_model_progress", std::move(payload));
      (void)co_await tell_phone(t, std::move(frame));
    }
    // Tested after the report, so the chunk that ends the download can still bring the progress to
    // its last value.
    if (chunk.stage == "success") break;
  }
  co_await finalize(t);
}

}  // namespace

// Checks an install request, accepts it and starts the task; the download's result comes later in
// frames with the same request id. Each refusal is a single "install_model_failed" frame.
asio::awaitable<framing::Result<>> handle_install_model(router::Request request) {
  const auto& rid = request.request_id;
  // The progress and result frames would have no request to refer to, so a request without an id
  // is passed over without a reply.
  if (!rid) co_return framing::Result<>{};
  const auto& context = request.context;
  // The hub switch holds for phones as it does for the window: nothing is fetched while it is off.
  if (context.settings) {
    // The inner block drops the settings lock before a refusal is pushed, since a push may have to
    // wait for the phone's queue.
    bool hub_on = true;
    {
      auto settings = co_await context.settings->read();
      hub_on = settings->hf_api_enabled;
    }
    if (!hub_on) co_return co_await bridge_install_failed(request.outbound, rid, "invalid_input");
  }
  std::optional<std::string> model_ref;
  if (auto it = request.frame.find("model_ref"); it != request.frame.end() && it->is_string())
    model_ref = validate_model_ref(it->get_ref<const std::string&>());
  if (!model_ref) co_return co_await bridge_install_failed(request.outbound, rid, "invalid_input");
  std::optional<std::string> mmproj_ref;
  // Unlike the model reference, the projector is optional: one that is missing or does not
  // validate leaves the field empty and the install proceeds without it.
  if (auto it = request.frame.find("mmproj_ref"); it != request.frame.end() && it->is_string())
    mmproj_ref = validate_model_ref(it->get_ref<const std::string&>());

  auto state = context.state.lock();
  if (!state) co_return co_await bridge_install_failed(request.outbound, rid, "model_load_failed");
  auto operation = state->models_install_context();
  state.reset();
  // The hub is fetched before the task is built, because building it moves `operation` away.
  auto hub = co_await operations::models::hub_of(operation);
  InstallTask task{.install_id = sanitize_install_id(*model_ref),
                   .model_ref = *model_ref,
                   .mmproj_ref = std::move(mmproj_ref),
                   .request_id = rid,
                   .outbound = request.outbound,
                   .peers = context.peer_broadcast,
                   .window = window_of(context),
                   .hub = std::move(hub),
                   .operation = std::move(operation)};

  // Two repositories' files of one name would share one part file: one download per target.
  if (context.download_queue) {
    // A reference that yields no target skips this check; the finalizing step derives the path
    // again and reports the failure.
    if (auto target = llm::server::hf_ref::target_path_for_ref(task.model_ref, task.hub.download_dir)) {
      fs::path in_question = *target;
      if (co_await downloads::queue::target_in_use(context.download_queue, std::move(in_question))) {
        log::info(kTarget, "bridge install refused: its target is being downloaded", {{"install_id", task.install_id}});
        co_return co_await bridge_install_failed(request.outbound, rid, "pull_failed");
      }
    }
  }

  json accepted_frame = reply::ok(rid, "install_model_accepted", with_id(task.install_id));
  auto accepted = co_await framing::push_json(request.outbound, std::move(accepted_frame));
  // The acceptance is queued before the task exists, so it precedes every progress frame. If it
  // cannot be queued, no download begins.
  if (!accepted) co_return accepted;
  auto executor = co_await asio::this_coro::executor;
  // From here the task owns all it needs, and the handler returns without waiting for the
  // download.
  asio::co_spawn(executor, run_bridge_model_download(std::move(task)), asio::detached);
  co_return framing::Result<>{};
}

// The frame is an error by its type, but is built with `reply::ok` because its payload carries the
// model id beside the reason.
asio::awaitable<framing::Result<>> push_delete_model_error(const framing::OutboundSender& outbound,
                                                           const std::optional<std::string>& request_id,
                                                           std::string model_id, std::string_view reason) {
  json payload = json::object();
  payload["model_id"] = std::move(model_id);
  payload["reason"] = reason;
  co_return co_await framing::push_json(outbound, reply::ok(request_id, "delete_model_error", std::move(payload)));
}

// Deletes a model file and tells all phones. The outcome is one of three replies: done, not found,
// or "io" for the remaining failures.
asio::awaitable<framing::Result<>> handle_delete_model(router::Request request) {
  const auto& rid = request.request_id;
  if (!rid) co_return framing::Result<>{};
  const auto& context = request.context;
  std::string_view given;
  // "model_id" goes first and "id" is the fallback, which also applies when "model_id" is present
  // but not a string. With neither, `given` stays empty and the id check refuses it.
  if (auto it = request.frame.find("model_id"); it != request.frame.end() && it->is_string())
    given = it->get_ref<const std::string&>();
  else if (auto alt = request.frame.find("id"); alt != request.frame.end() && alt->is_string())
    given = alt->get_ref<const std::string&>();
  // An owned copy: `given` only views text inside the request's frame. Trimming comes before the
  // check, so blanks around an id do not matter.
  const std::string id(diagnostics::text::trim(given));
  // The reply leaves the id empty, so text that failed the check is not sent back.
  if (!valid_model_id(id)) co_return co_await push_delete_model_error(request.outbound, rid, "", "io");

  const auto settings = co_await read_copy(context.settings);
  auto places = llm::server::sidecar::ModelPlaces::of(settings);
  auto deleted = co_await llm::server::sidecar::delete_model_file_async(std::move(places), id, context.running_model_path,
                                                                        context.llama_server_child);
  if (deleted) {
    log::info(kTarget, "bridge: delete_model ok", {{"rid", *rid}});
    // The removal goes out to the peers before the requester's own reply is queued, so a failed
    // reply does not keep the others from hearing of it.
    json removed = json::object();
    removed["type"] = "model_removed";
    removed["model_id"] = id;
    (void)context.peer_broadcast.send(std::move(removed));
    log::info(kTarget, "bridge: model_removed broadcast sent", {{"id_len", id.size()}});
    json payload = json::object();
    payload["model_id"] = id;
    co_return co_await framing::push_json(request.outbound, reply::ok(rid, "delete_model_ok", std::move(payload)));
  }
  // An absent model is an ordinary answer and logged as information; other failures are warnings,
  // with the error text cut to an excerpt.
  if (deleted.error().kind == llm::BackendError::Kind::model_not_found) {
    log::info(kTarget, "bridge: delete_model rejected", {{"rid", *rid}, {"reason", "not_found"}});
    co_return co_await push_delete_model_error(request.outbound, rid, id, "not_found");
  }
  log::warn(kTarget, "bridge: delete_model failed", {{"rid", *rid}, {"error", framing::excerpt_200(deleted.error().text())}});
  co_return co_await push_delete_model_error(request.outbound, rid, id, "io");
}

// Registers the five model requests under one name each. The engine restart has no route; it is a
// function for other code to call.
void add_routes(router::RouteList& routes) {
  routes.add("list_models", &handle_list_models);
  routes.add("list_curated_llm_models", &handle_list_curated_llm_models);
  routes.add("install_model", &handle_install_model);
  routes.add("set_active_model", &handle_set_active_model);
  routes.add("delete_model", &handle_delete_model);
}

}  // namespace quorva::network::bridge::handlers::models
