/*
 * Serves catalog searches, lookups and installs to the window by passing requests to
 * operations::catalog and translating failures with ipc_error_for. Searches and lookups await the
 * catalog and answer with JSON. An install has two stages: install_civitai_inner prepares it and
 * answers with the install id, while enqueue_task runs on its own to check for an existing
 * version, take up a row already there or queue a new download. A failed preparation rejects the
 * call; a refused enqueue reaches the page later as an event.
 */
#include "ipc/commands/civitai.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "civitai/asset.hpp"
#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/common.hpp"
#include "ipc/commands/models/install_queue.hpp"
#include "operations/catalog.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::civitai {
namespace {
namespace asio = boost::asio;
namespace cv = quorva::civitai;
namespace catalog = operations::catalog;
namespace asset_events = images::asset_events;
using catalog::Door;
using cv::client::CivitaiError;

asio::awaitable<Outcome> search(std::shared_ptr<state::AppState> s, std::string query, std::vector<std::string> types,
                                std::optional<std::vector<std::string>> base_models, std::optional<std::string> sort) {
  catalog::SearchRequest request;
  request.query = std::move(query);
  request.types = cv::asset::kinds_from_texts(types);
  // Counts the texts as the page sent them, so the catalog gets that number beside the converted
  // kinds.
  request.types_sent = types.size();
  // A missing baseModels and an empty one become the same empty list.
  request.base_models = base_models.value_or(std::vector<std::string>{});
  request.sort = std::move(sort);
  request.door = Door::window;
  const auto context = s->catalog_context();
  auto hits = co_await catalog::search(context, std::move(request));
  if (!hits) co_return std::unexpected(ipc_error_for(hits.error()));
  co_return images::list_json(*hits);
}

asio::awaitable<Outcome> model(std::shared_ptr<state::AppState> s, std::uint64_t model_id) {
  const auto context = s->catalog_context();
  auto details = co_await catalog::model_details(context, model_id);
  if (!details) co_return std::unexpected(ipc_error_for(details.error()));
  co_return cv::asset::command_json(*details);
}

asio::awaitable<Outcome> version_by_hash(std::shared_ptr<state::AppState> s, std::string sha256) {
  const auto context = s->catalog_context();
  auto version = co_await catalog::version_by_hash(context, std::move(sha256), Door::window);
  if (!version) co_return std::unexpected(ipc_error_for(version.error()));
  // There are two levels here: the outer result tells whether the lookup worked, the inner one
  // whether it found a version. No match is a successful answer of null, not a not_found error.
  if (!*version) co_return "null";
  co_return cv::asset::command_json(**version);
}

// Runs detached from the command that started it, so it takes app, context and install by value.
// Both checks come before the enqueue, so a file already in place or already in a row is not
// queued again.
asio::awaitable<void> enqueue_task(std::shared_ptr<runtime::AppHandle> app, catalog::Context context,
                                   catalog::PreparedInstall install) {
  // Copied out because install is moved away at the enqueue, and the failure event after it still
  // needs the id.
  const std::string install_id = install.install_id;
  const auto names = asset_events::EventNames::for_kind(install.spec.is_lora);
  // A catalog install never starts the face-anchor weight installs.
  asset_events::CallbackOptions options{app, install_id, names, kTarget, "civitai write failure classified", {}};
  // Its queue entry is named after the file: two files of one version are two entries, each with its events.
  options.queue_id = image::downloads_glue::civitai_job_id(install.spec);
  auto callback = asset_events::make_callback(std::move(options));
  // A version already in place is not fetched again: its row says it is installed.
  if (co_await catalog::already_installed(install)) {
    log::info(kTarget, "civitai asset already installed; nothing fetched", {{"id_len", install_id.size()}});
    // No job will run to report progress, so the finished state is sent through the same callback
    // directly.
    callback(::quorva::downloads::types::event::State{::quorva::downloads::types::JobState::Completed});
    co_return;
  }
  // A row already fetching the file is that install: a paused one goes on from its bytes.
  const auto taken = co_await catalog::take_up_row(context, install);
  using Taken = operations::queued_rows::TakenRow::Kind;
  if (taken.kind == Taken::switched_off) {
    // The queue id falls back to the install id when the spec gives none.
    const auto queue_id = image::downloads_glue::civitai_job_id(install.spec).value_or(install_id);
    models::install_queue::tell_switched_off(app, queue_id, taken.origin, taken.status, taken.switch_name);
  }
  // This also ends the switched_off case above: only none goes on to a new download.
  if (taken.kind != Taken::none) co_return;
  auto queued = co_await catalog::enqueue_install(context, std::move(install), std::move(callback));
  if (queued) co_return;
  log::warn(kTarget, "civitai asset enqueue failed", {{"reason", queued.error().token()}});
  asset_events::emit_enqueue_failed(app, names, install_id, queued.error().token());
}

// Only prepare_install is awaited, so the page gets its id without waiting for the queue. What
// goes wrong afterwards can no longer reject the call and is told by event or log.
asio::awaitable<Outcome> install_civitai_inner(std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> s, std::uint64_t version_id,
                                               std::uint64_t file_id, bool is_lora) {
  auto context = s->catalog_context();
  const catalog::InstallRequest asked{version_id, file_id, is_lora, Door::window};
  auto install = co_await catalog::prepare_install(context, asked);
  if (!install) co_return std::unexpected(ipc_error_for(install.error()));
  // Taken before *install is moved into the task, since the answer below needs it.
  std::string install_id = install->install_id;
  log::info(kTarget, "civitai asset download enqueued", {{"id_len", install_id.size()}});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, enqueue_task(std::move(app), std::move(context), std::move(*install)),
                 [](std::exception_ptr e) {
                   // Nothing awaits the spawned task, so an exception that escapes it arrives here
                   // and is logged.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "civitai asset enqueue failed", {{"error", std::string(ex.what())}});
                   }
                 });
  co_return nlohmann::json(install_id).dump();
}

}  // namespace

IpcError ipc_error_for(CivitaiError error) {
  switch (error) {
    case CivitaiError::Network: return IpcError::Kind::backend_unreachable;
    case CivitaiError::BadResponse: return IpcError::Kind::bad_response;
    case CivitaiError::InvalidInput: return IpcError::Kind::invalid_input;
    case CivitaiError::NotFound: return IpcError::Kind::not_found;
    case CivitaiError::Unauthorized: return IpcError::Kind::unauthorized;
    case CivitaiError::RateLimited: return IpcError::Kind::rate_limited;
  }
  // Reached only for a value outside the enumerators listed above.
  return IpcError::Kind::invalid_input;
}

IpcError ipc_error_for(const operations::catalog::Error& error) {
  using Kind = operations::catalog::Error::Kind;
  switch (error.kind) {
    // The catalog's own error goes through the overload above and keeps its cause; the other kinds
    // are answered without one.
    case Kind::catalog: return ipc_error_for(error.catalog).with_cause(error.cause);
    // These four share one kind, so the window cannot tell them apart by it.
    case Kind::catalog_off:
    case Kind::no_such_file:
    case Kind::wrong_kind:
    case Kind::unusable_file: return IpcError::Kind::invalid_input;
    // The window's installs are queued and report their download on the Downloads page; these come from a
    // direct download only.
    case Kind::refused: return IpcError::Kind::unauthorized;
    case Kind::gone: return IpcError::Kind::not_found;
    case Kind::storage:
    case Kind::stopped: return IpcError::Kind::io_error;
    case Kind::transfer: return IpcError::Kind::backend_unreachable;
  }
  return IpcError::Kind::invalid_input;
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;
  // Builds the body for both install commands. is_lora is fixed at registration, so the page
  // chooses it by command name and not by an argument.
  auto install = [](bool is_lora) {
    return [is_lora](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                     std::uint64_t version_id, std::uint64_t file_id) {
      return install_civitai_inner(std::move(a), std::move(s), version_id, file_id, is_lora);
    };
  };
  list.task(63, "civitai_search", search, state, text("query"), texts("types"), opt_texts("baseModels"),
            opt_text("sort"));
  list.task(64, "civitai_model", model, state, u64("modelId"));
  list.task(65, "civitai_version_by_hash", version_by_hash, state, text("sha256"));
  list.task(66, "install_civitai_model", install(false), app, state, u64("versionId"), u64("fileId"));
  list.task(67, "install_civitai_lora", install(true), app, state, u64("versionId"), u64("fileId"));
}

}  // namespace quorva::ipc::commands::civitai
