#include "network/bridge/handlers/models.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "downloads/events.hpp"
#include "downloads/persistence.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "operations/models/download.hpp"
#include "operations/models/install.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/set_once.hpp"
#include "storage/json.hpp"

namespace quorva::network::bridge::handlers::models {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace op = operations::models;
using nlohmann::json;

// The phones' words for a failed install.
std::string_view install_failure_code(op::InstallError error) {
  using E = op::InstallError;
  switch (error) {
    case E::invalid_reference:
    case E::hub_disabled: return "invalid_input";
    case E::target_in_use:
    case E::pull_failed: return "pull_failed";
    case E::storage: return "io";
    case E::unreachable: return "ollama_unreachable";
    case E::model_not_found: return "model_not_found";
    case E::unsupported: return "unsupported_model";
    case E::too_large: return "model_too_large";
    case E::load_failed: break;
  }
  return "model_load_failed";
}

namespace {

std::string_view phone_reason(op::InstallError error) { return install_failure_code(error); }

// The install error's own name, for the log line of a failure that reaches the phone as a coarser reason.
std::string_view error_name(op::InstallError error) { return op::to_string(error); }
std::string_view error_name(op::FinalizeError error) {
  return error == op::FinalizeError::no_target ? "no_target" : "file_missing";
}

std::string_view phone_reason(op::FinalizeError error) {
  switch (error) {
    case op::FinalizeError::no_target: return "invalid_input";
    case op::FinalizeError::file_missing: break;
  }
  return "io";
}

std::shared_ptr<runtime::AppHandle> window_of(const BridgeRuntimeContext& context) {
  if (!context.app_handle) return nullptr;
  auto handle = context.app_handle->get();
  return handle ? *handle : nullptr;
}

// What one phone-started install carries; the task owns it. The phone may go away: its frames then stop,
// everything else of the install goes on.
struct InstallTask {
  op::ModelReference reference;
  std::optional<std::string> mmproj_ref;
  std::optional<std::string> request_id;
  framing::OutboundSender outbound;
  std::shared_ptr<runtime::AppHandle> window;
  llm::server::download::HubContext hub;
  op::InstallContext operation;
  bool phone_gone = false;
};

void emit_window(const std::shared_ptr<runtime::AppHandle>& window, std::string_view event,
                 const nlohmann::ordered_json& payload) {
  if (window) (void)window->emit(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Queues one frame of the install while the phone is there; false once it is gone.
asio::awaitable<bool> tell_phone(InstallTask& t, json frame) {
  if (t.phone_gone) co_return false;
  auto sent = co_await framing::push_json(t.outbound, std::move(frame));
  if (!sent) {
    t.phone_gone = true;
    log::info(kTarget, "bridge install: phone gone, the install goes on", {{"install_id", t.reference.id}});
  }
  co_return !t.phone_gone;
}

template <class Error>
asio::awaitable<void> fail_install(InstallTask& t, Error error) {
  const std::string_view code = phone_reason(error);
  log::warn(kTarget, "bridge install failed",
            {{"install_id", t.reference.id}, {"reason", code}, {"error", error_name(error)}});
  emit_window(t.window, downloads::events::kInstallFailed,
              framing::LocalInstallFailed{t.reference.id, std::string(code)}.to_json());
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

// Every phone learns of the installed file, and the asking one that its install is done.
asio::awaitable<void> announce_done(InstallTask& t, fs::path model_path) {
  const auto added = co_await op::announce_added(t.operation, std::move(model_path), t.reference.id);
  const std::uint64_t size = added["size_bytes"].get<std::uint64_t>();
  log::info(kTarget, "bridge: model_added broadcast sent",
            {{"id_len", added["model_id"].get_ref<const std::string&>().size()}, {"size_mb", size / (1024 * 1024)}});
  json frame = reply::ok(t.request_id, "install_model_done", with_id(t.reference.id));
  (void)co_await tell_phone(t, std::move(frame));
}

// The install's progress for the phone (the window hears of it from the queue's row).
op::DownloadProgress progress_of(InstallTask& t) {
  return [&t](std::uint64_t downloaded, std::uint64_t total) -> asio::awaitable<void> {
    json payload = with_id(t.reference.id);
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    json frame = reply::ok(t.request_id, "install_model_progress", std::move(payload));
    (void)co_await tell_phone(t, std::move(frame));
  };
}

// A row of the window's queue carries the download: its own callback tells the window and finishes the
// install there; the phone hears its progress and, once the file is in place, what any install tells it.
asio::awaitable<void> follow_queued_download(InstallTask t, runtime::ChannelReceiver<downloads::types::JobEvent> events,
                                             bool phone_row) {
  const auto followed = co_await op::follow_queued(std::move(events), progress_of(t));
  if (!followed) {
    log::warn(kTarget, "bridge install: the queued download did not complete",
              {{"install_id", t.reference.id}, {"error", error_name(followed.error())}});
    if (!t.phone_gone) (void)co_await bridge_install_failed(t.outbound, t.request_id, phone_reason(followed.error()));
    co_return;
  }
  const auto target = co_await op::target_of(t.hub, t.reference);
  if (!target) co_return co_await fail_install(t, op::FinalizeError::no_target);
  // A row a phone's install started announces the file itself once it has finished it: the phone is done
  // once that finishing is (its projector, its sidecar, every phone told), or failed with it.
  if (phone_row) {
    const auto outcome = t.operation.phone_finishings ? t.operation.phone_finishings->latest(t.reference.id) : nullptr;
    // One co_await per statement, outside any condition: g++ 12 mishandles the temporaries of those.
    bool installed = true;
    if (outcome) installed = co_await outcome->wait();
    if (!installed) {
      if (!t.phone_gone)
        (void)co_await bridge_install_failed(t.outbound, t.request_id, phone_reason(op::FinalizeError::file_missing));
      co_return;
    }
    json frame = reply::ok(t.request_id, "install_model_done", with_id(t.reference.id));
    (void)co_await tell_phone(t, std::move(frame));
    co_return;
  }
  co_await announce_done(t, *target);
}

// The row the phone's install started: the row tells the window and finishes the install; the phone hears its
// progress and, once the finishing has ended, its done frame. A row that ends otherwise (a failure that pauses
// it, the user's pause or cancel) ends the phone's request; the row waits for a Resume from either door.
asio::awaitable<void> follow_own_row(InstallTask t, runtime::ChannelReceiver<downloads::types::JobEvent> events,
                                     std::shared_ptr<runtime::SetOnce<bool>> finished) {
  const auto followed = co_await op::follow_queued(std::move(events), progress_of(t));
  if (!followed) {
    log::warn(kTarget, "bridge install: its download did not complete",
              {{"install_id", t.reference.id}, {"error", error_name(followed.error())}});
    if (!t.phone_gone) (void)co_await bridge_install_failed(t.outbound, t.request_id, phone_reason(followed.error()));
    co_return;
  }
  if (!co_await finished->wait()) {
    if (!t.phone_gone)
      (void)co_await bridge_install_failed(t.outbound, t.request_id, phone_reason(op::FinalizeError::file_missing));
    co_return;
  }
  json frame = reply::ok(t.request_id, "install_model_done", with_id(t.reference.id));
  (void)co_await tell_phone(t, std::move(frame));
}

}  // namespace

asio::awaitable<framing::Result<>> bridge_install_failed(const framing::OutboundSender& outbound,
                                                         const std::optional<std::string>& request_id,
                                                         std::string_view reason) {
  co_return co_await framing::push_json(outbound, reply::err_reason(request_id, "install_model_failed", reason));
}

asio::awaitable<framing::Result<>> handle_install_model(router::Request request) {
  const auto& rid = request.request_id;
  if (!rid) co_return framing::Result<>{};
  const auto& context = request.context;
  // The hub switch holds for phones as it does for the window: nothing is fetched while it is off.
  if (context.settings) {
    bool hub_on = true;
    {
      auto settings = co_await context.settings->read();
      hub_on = settings->hf_api_enabled;
    }
    if (!hub_on) co_return co_await bridge_install_failed(request.outbound, rid, "invalid_input");
  }
  std::expected<op::ModelReference, op::InstallError> reference = std::unexpected(op::InstallError::invalid_reference);
  if (auto it = request.frame.find("model_ref"); it != request.frame.end() && it->is_string())
    reference = op::check_reference(it->get_ref<const std::string&>());
  if (!reference) co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(reference.error()));
  // An unusable projector reference only means an install without one.
  std::optional<std::string> mmproj_ref;
  if (auto it = request.frame.find("mmproj_ref"); it != request.frame.end() && it->is_string())
    mmproj_ref = op::validate_model_ref(it->get_ref<const std::string&>());

  auto state = context.state.lock();
  if (!state) co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(op::InstallError::load_failed));
  auto operation = state->models_install_context();
  state.reset();
  auto hub = co_await op::hub_of(operation);
  InstallTask task{.reference = std::move(*reference),
                   .mmproj_ref = std::move(mmproj_ref),
                   .request_id = rid,
                   .outbound = request.outbound,
                   .window = window_of(context),
                   .hub = std::move(hub),
                   .operation = std::move(operation)};

  // The window's queue holds this file: its download goes on (a paused one resumed) and the phone follows it.
  auto row = co_await op::take_up_queued(task.operation, task.reference, op::Door::phone);
  using Taken = operations::queued_rows::TakenRow::Kind;
  if (row.kind == Taken::switched_off)
    co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(op::InstallError::hub_disabled));
  auto executor = co_await asio::this_coro::executor;
  if (row.kind == Taken::following) {
    auto accepted = co_await framing::push_json(request.outbound,
                                                reply::ok(rid, "install_model_accepted", with_id(task.reference.id)));
    if (!accepted) co_return accepted;
    const bool phone_row = row.door == downloads::persistence::kPhoneDoor;
    asio::co_spawn(executor, follow_queued_download(std::move(task), std::move(row.events), phone_row),
                   asio::detached);
    co_return framing::Result<>{};
  }

  auto target = co_await op::target_of(task.hub, task.reference);
  if (!target) co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(target.error()));
  // A model already in place is not fetched again (nor replaced by itself while it may be served).
  if (co_await op::installed_in_place(*target, task.reference)) {
    auto accepted = co_await framing::push_json(request.outbound,
                                                reply::ok(rid, "install_model_accepted", with_id(task.reference.id)));
    if (!accepted) co_return accepted;
    log::info(kTarget, "bridge install: model already installed; not fetched again", {{"install_id", task.reference.id}});
    co_await announce_done(task, std::move(*target));
    co_return framing::Result<>{};
  }

  // The phone's download is a row of the queue, as the window's: its callback tells the window and finishes
  // the install as a phone install, whoever resumes it; the phone follows it from its start.
  state = context.state.lock();
  if (!state) co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(op::InstallError::load_failed));
  auto finished = std::make_shared<runtime::SetOnce<bool>>();
  op::PhoneRow own{task.reference.id, task.reference.model_ref, *target, task.mmproj_ref,
                   [finished](bool installed) { (void)finished->set(installed); }};
  auto on_event = state->phone_model_row(std::move(own), executor);
  state.reset();
  auto follower = operations::queued_rows::make_follower();
  auto queued = co_await op::queue_phone_download(task.operation, task.reference, std::move(on_event), task.hub,
                                                  task.mmproj_ref, std::move(follower.callback));
  if (!queued) {
    if (queued.error() == op::InstallError::target_in_use)
      log::info(kTarget, "bridge install refused: its target is being downloaded", {{"install_id", task.reference.id}});
    co_return co_await bridge_install_failed(request.outbound, rid, phone_reason(queued.error()));
  }
  const bool own_row = *queued == op::PhoneQueued::added;
  if (own_row) {
    // Listed on Downloads at once, as the window's own install is.
    storage::json::Writer listed;
    listed.begin_object().key("id").string(task.reference.id).key("model_ref").string(task.reference.model_ref);
    listed.key("name").string(task.reference.name).end_object();
    if (task.window) (void)task.window->emit(downloads::events::kInstallQueued, listed.take());
  }
  auto accepted = co_await framing::push_json(request.outbound,
                                              reply::ok(rid, "install_model_accepted", with_id(task.reference.id)));
  if (!accepted) co_return accepted;
  // Joined at the instant another install queued the same file: a phone's row announces the file itself.
  const bool phone_row = *queued == op::PhoneQueued::joined_phone_row;
  if (own_row)
    asio::co_spawn(executor, follow_own_row(std::move(task), std::move(follower.events), std::move(finished)),
                   asio::detached);
  else
    asio::co_spawn(executor, follow_queued_download(std::move(task), std::move(follower.events), phone_row),
                   asio::detached);
  co_return framing::Result<>{};
}

}  // namespace quorva::network::bridge::handlers::models
