/*
 * Turns phones' catalog requests into calls on the shared catalog operations, and the outcomes
 * into reply frames. Each request needs an id and the application state's catalog context; a
 * failure is reduced to a short reason word. Search and lookup answer once. An install is prepared
 * first, then announced as accepted, and only then handed to a detached coroutine that owns
 * everything it needs and sends progress and the closing frame itself.
 */
#include "network/bridge/handlers/civitai.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/state_handle.hpp"

namespace quorva::network::bridge::handlers::civitai {
namespace asio = boost::asio;
namespace cv = quorva::civitai;
namespace catalog = operations::catalog;
using nlohmann::json;

namespace {

// The accepted and done frames both carry this install id, and progress uses it as its job id, so
// a phone can match them.
json with_id(const std::string& install_id) {
  json payload = json::object();
  payload["id"] = install_id;
  return payload;
}

// The catalog's context once the application state is there. None after it is gone: a context without one
// never reaches the production catalog.
std::optional<catalog::Context> catalog_of(const BridgeRuntimeContext& context) {
  // The state is held only for this call; what comes back is a context of the caller's own.
  if (auto state = context.state.lock()) return state->catalog_context();
  return std::nullopt;
}

}  // namespace

std::string_view civitai_reason(CivitaiError kind) {
  switch (kind) {
    // An answer that could not be understood looks the same to the phone as no connection.
    case CivitaiError::Network:
    case CivitaiError::BadResponse: return "network";
    case CivitaiError::InvalidInput: return "invalid_input";
    case CivitaiError::NotFound: return "not_found";
    case CivitaiError::Unauthorized: return "unauthorized";
    case CivitaiError::RateLimited: return "rate_limited";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new kind is not mapped.
  return "network";
}

std::string_view catalog_reason(const catalog::Error& error) {
  using Kind = catalog::Error::Kind;
  switch (error.kind) {
    // A failure of the catalog itself carries its own inner kind, which is mapped by the same
    // table the plain errors use.
    case Kind::catalog: return civitai_reason(error.catalog);
    // A file the version does not list and one that has disappeared are not told apart for the
    // phone.
    case Kind::no_such_file:
    case Kind::gone: return "not_found";
    case Kind::refused: return "unauthorized";
    case Kind::storage: return "io";
    // The phones already read "cancelled" for a job the desktop stopped.
    case Kind::stopped: return "cancelled";
    case Kind::transfer: return "network";
    case Kind::catalog_off:
    case Kind::wrong_kind:
    case Kind::unusable_file: return "invalid_input";
  }
  return "invalid_input";
}

asio::awaitable<framing::Result<>> bridge_civitai_error(framing::OutboundSender outbound, std::string frame_type,
                                                        std::string request_id, CivitaiError kind) {
  // The texts were taken by value, so they live in this coroutine's frame while it waits for room
  // in the queue.
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::err_reason(std::optional<std::string>(std::move(request_id)), frame_type, civitai_reason(kind)));
}

asio::awaitable<framing::Result<>> bridge_civitai_error(framing::OutboundSender outbound, std::string frame_type,
                                                        std::string request_id, const catalog::Error& error) {
  // Here the error is a reference, so the caller has to keep it alive until this is awaited; the
  // handlers below await at once, with their result still in scope.
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::err_reason(std::optional<std::string>(std::move(request_id)), frame_type, catalog_reason(error)));
}

asio::awaitable<framing::Result<>> handle_civitai_search(router::Request request) {
  // Without an id no answer could be matched to the request, so this ends as a malformed request
  // instead of an error frame.
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string& rid = *request.request_id;
  catalog::SearchRequest search;
  search.door = catalog::Door::phone;
  // A missing or non-text query leaves the search's default in place instead of failing; the types
  // are handled alike when absent.
  if (auto it = request.frame.find("query"); it != request.frame.end() && it->is_string())
    search.query = it->get<std::string>();
  if (auto it = request.frame.find("types"); it != request.frame.end())
    search.types = cv::asset::kinds_from_json(*it);

  const auto context = catalog_of(request.context);
  // No application state is reported to the phone as "network".
  if (!context)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_search_error", rid, CivitaiError::Network);
  auto hits = co_await catalog::search(*context, std::move(search));
  if (!hits)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_search_error", rid, hits.error());
  json list = json::array();
  for (const auto& hit : *hits) list.push_back(cv::asset::frame_value(hit));
  json payload = json::object();
  payload["hits"] = std::move(list);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "civitai_search_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_civitai_version_by_hash(router::Request request) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string& rid = *request.request_id;
  std::string sha256;
  // The digest's form is not checked here; the catalog call receives whatever text was sent.
  if (auto it = request.frame.find("sha256"); it != request.frame.end() && it->is_string())
    sha256 = it->get<std::string>();

  const auto context = catalog_of(request.context);
  if (!context)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_version_by_hash_error", rid,
                                            CivitaiError::Network);
  auto version = co_await catalog::version_by_hash(*context, std::move(sha256), catalog::Door::phone);
  if (!version)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_version_by_hash_error", rid,
                                            version.error());
  json payload = json::object();
  // Two layers: a failed lookup has already returned above, while an empty inner value is a
  // success that found no version and is sent as null.
  payload["version"] = *version ? cv::asset::frame_value(**version) : json(nullptr);
  co_return co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "civitai_version_by_hash_reply", std::move(payload)));
}

// ---- installs ----

std::optional<std::uint64_t> catalog_id(const nlohmann::json& frame, std::string_view key) {
  // With the key "version_id", a frame holding 12 gives 12, while -1, 12.0 and "12" all give
  // nothing.
  if (!frame.is_object()) return std::nullopt;
  const auto it = frame.find(key);
  // A non-negative integer literal parses as unsigned; a negative one, a fraction or an exponent does not.
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

asio::awaitable<framing::Result<>> handle_install_civitai_asset(router::Request request, AssetKind kind) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string& rid = *request.request_id;
  // Refers to this coroutine's locals, so each use is awaited before the handler returns.
  auto fail = [&](std::string_view reason) {
    return image_assets::bridge_image_install_failed(request.outbound, rid, std::string(reason), kind);
  };

  const auto version_id = catalog_id(request.frame, "version_id");
  const auto file_id = catalog_id(request.frame, "file_id");
  // Both ids must be readable before the catalog is asked anything.
  if (!version_id || !file_id) co_return co_await fail("invalid_input");

  auto context = catalog_of(request.context);
  if (!context) co_return co_await fail(civitai_reason(CivitaiError::Network));
  const catalog::InstallRequest asked{*version_id, *file_id, kind == AssetKind::lora, catalog::Door::phone};
  // Runs before the accepted frame, so a phone whose install is refused gets only the failed
  // frame.
  auto install = co_await catalog::prepare_install(*context, asked);
  if (!install) co_return co_await fail(catalog_reason(install.error()));

  InstallTask task;
  task.outbound = request.outbound;
  // Has to come before the install is moved into the task below, since the row's id, job id and
  // name are read from it. If the state has gone by now, the callback stays empty and the install
  // goes on without window events.
  if (auto state = request.context.state.lock())
    task.row_events = state->image_row_events(kind == AssetKind::lora, install->install_id,
                                              image::downloads_glue::civitai_job_id(install->spec),
                                              catalog::row_name(*install));
  task.request_id = rid;
  task.kind = kind;
  task.install = std::move(*install);
  task.catalog = std::move(*context);

  // Copied out because the task is moved into the download further down while the id is still
  // needed here.
  const std::string install_id = task.install.install_id;
  auto accepted = co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, image_assets::install_frame_type(kind, "accepted"), with_id(install_id)));
  // If the accepted frame cannot be queued, no download starts. Queuing it before the spawn also
  // keeps it ahead of any progress frame.
  if (!accepted) co_return accepted;
  log::info(kTarget, "bridge civitai install accepted",
            {{"install_id", install_id}, {"kind", kind == AssetKind::lora ? "lora" : "image_model"}});
  const auto executor = co_await asio::this_coro::executor;
  // The task moves into the new coroutine's frame, so the download depends on nothing belonging to
  // this handler or its request.
  asio::co_spawn(executor, run_bridge_civitai_download(std::move(task)), asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<framing::Result<>> handle_install_civitai_model(router::Request request) {
  // A route passes the request alone, so the asset kind is fixed here.
  co_return co_await handle_install_civitai_asset(request, AssetKind::image_model);
}

asio::awaitable<framing::Result<>> handle_install_civitai_lora(router::Request request) {
  co_return co_await handle_install_civitai_asset(request, AssetKind::lora);
}

asio::awaitable<void> run_bridge_civitai_download(InstallTask task) {
  const bool is_lora = task.kind == AssetKind::lora;
  // Copied first: the install is moved away below, but the id is needed for the closing log line
  // and frame.
  const std::string install_id = task.install.install_id;
  image_assets::BridgeProgress progress;
  progress.event_name = image_assets::install_event(task.kind, image::events::InstallStep::progress);
  progress.request_id = task.request_id;
  progress.job_id = install_id;
  progress.is_lora = is_lora;
  // Progress never waits: a phone that reads slowly loses progress frames, never slows the download.
  progress.try_send = [outbound = task.outbound](std::string frame) {
    return outbound.try_send(std::move(frame)).has_value();
  };
  // The window hears of the install from its queue row; the phone from its own frames.
  auto on_progress = image_assets::bridge_progress(std::move(progress));
  // Returns when the download has ended either way, with the new asset's id or the catalog's
  // error.
  auto installed = co_await catalog::install_row(task.catalog, std::move(task.install), std::move(task.row_events),
                                                 std::move(on_progress));
  // The closing frame waits for room, unlike progress, so a full queue delays it rather than
  // losing it. A failure to send it is dropped, because a detached task has no caller to tell.
  if (installed) {
    // The asset id goes to the log only; the phone gets the install id it already knows.
    log::info(kTarget, "bridge civitai install done", {{"install_id", install_id}, {"asset_id", *installed}});
    (void)co_await framing::push_json(
        task.outbound,
        reply::ok(task.request_id, image_assets::install_frame_type(task.kind, "done"), with_id(install_id)));
    co_return;
  }
  // An install stopped on the desktop ends here as well, as a failed frame with the reason
  // "cancelled".
  const std::string reason(catalog_reason(installed.error()));
  log::warn(kTarget, "bridge civitai install failed", {{"install_id", install_id}, {"reason", reason}});
  (void)co_await image_assets::bridge_image_install_failed(task.outbound, task.request_id, reason, task.kind);
}

}  // namespace quorva::network::bridge::handlers::civitai
