/*
 * Installs and deletes image models and LoRAs at a phone's request. Thin handlers fix the asset
 * kind and share one install and one delete path; the kind picks frame names, id keys and file
 * extensions. An install is accepted and acknowledged first, then downloaded in a spawned task
 * that reports progress and ends with a done or failed frame, and for an image model may add a
 * prompt about missing Flux companions. A delete is carried out within the request and answered
 * directly. Errors from the operations are narrowed to short reason words before they go to the
 * phone.
 */
#include "network/bridge/handlers/image_assets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace asio = boost::asio;
namespace ops = operations::image_assets;
using image::ImageBackendError;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "quorva_desktop_lib::network::bridge::handlers::image_assets";

json with_id(const std::string& asset_id) {
  json payload = json::object();
  payload["id"] = asset_id;
  return payload;
}

std::string_view id_key(AssetKind kind) { return kind == AssetKind::lora ? "lora_id" : "model_id"; }
std::string_view kind_label(AssetKind kind) { return kind == AssetKind::lora ? "lora" : "image_model"; }
// Gives "delete_lora_ok" for a LoRA with the suffix "ok".
std::string delete_frame_type(AssetKind kind, std::string_view suffix) {
  std::string type = kind == AssetKind::lora ? "delete_lora_" : "delete_image_model_";
  type += suffix;
  return type;
}

}  // namespace

ops::Context assets_context(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->image_assets_context();
  // No state (shutting down): an image context of its own.
  ops::Context own;
  own.image = image::make_context();
  return own;
}

ops::AssetKind operation_kind(AssetKind kind) {
  return kind == AssetKind::lora ? ops::AssetKind::lora : ops::AssetKind::image_model;
}

std::span<const std::string_view> asset_extensions(AssetKind kind) {
  if (kind == AssetKind::lora) return image::asset_path::kLoraExtensions;
  return image::asset_path::kModelExtensions;
}

std::optional<std::string> asset_ref_of(const json& frame) {
  // The first key holding a string wins, whatever the asset kind: with asset_ref 5 and lora_ref
  // "x" the result is "x", as the number is passed over.
  for (const char* key : {"asset_ref", "model_ref", "lora_ref"}) {
    const auto it = frame.find(key);
    if (it != frame.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> checked_asset_ref(std::string_view reference, AssetKind kind) {
  return image::asset_path::validate_asset_ref(reference, asset_extensions(kind));
}

std::string_view install_refusal_reason(ops::InstallRefusal refusal) {
  // Each refusal is listed and there is no default, so a compiler that warns on unhandled enum
  // values points here when one is added. Both give the phone the same word.
  switch (refusal) {
    case ops::InstallRefusal::hub_disabled:
    case ops::InstallRefusal::invalid_reference: break;
  }
  return "invalid_input";
}

std::string install_failure_reason(const image::downloads_glue::DirectError& error) {
  // The error is one of two types. An image error brings its own token; a download error is
  // sorted, with InvalidInput tested first so that it is not reported as "io" or "network".
  if (const auto* image = std::get_if<ImageBackendError>(&error)) return std::string(image->token());
  const auto kind = std::get<downloads::types::DownloadError>(error).kind();
  if (kind == downloads::types::DownloadError::Kind::InvalidInput) return "invalid_input";
  return downloads::types::on_this_computer(kind) ? "io" : "network";
}

std::string_view delete_failure_reason(ops::DeleteError::Kind kind) {
  switch (kind) {
    case ops::DeleteError::Kind::invalid_id: return "invalid_input";
    case ops::DeleteError::Kind::not_found: return "not_found";
    case ops::DeleteError::Kind::io: break;
  }
  return "io";
}

// None when all three files are there; one missing is enough for a frame. It uses the type of an
// ordinary status reply but has no request_id, so reason_for_push and model_install_id tell the
// phone why it came.
std::optional<json> post_install_prompt(std::string_view asset_id,
                                        const image::flux_companions::FluxCompanionStatus& status) {
  if (status.vae_installed && status.clip_l_installed && status.t5xxl_installed) return std::nullopt;
  json frame = json::object();
  frame["type"] = "flux_companion_status_reply";
  frame["reason_for_push"] = "post_install_prompt";
  frame["model_install_id"] = std::string(asset_id);
  frame["vae_installed"] = status.vae_installed;
  frame["clip_l_installed"] = status.clip_l_installed;
  frame["t5xxl_installed"] = status.t5xxl_installed;
  frame["total_missing_bytes"] = status.total_missing_bytes;
  frame["has_flux_unet_only_model"] = status.has_flux_unet_only_model;
  return frame;
}

asio::awaitable<void> run_bridge_image_asset_download(ops::Context context, framing::OutboundSender outbound,
                                                      std::string request_id, ops::AcceptedInstall install,
                                                      downloads::types::JobEventCallback row_events) {
  // The id, kind and paths are taken out now because install is moved into install_hub_row below.
  const std::string asset_id = install.asset_id;
  const AssetKind kind = install.kind == ops::AssetKind::lora ? AssetKind::lora : AssetKind::image_model;
  const auto paths = install.settings.download_paths;

  // The window hears of the install from its queue row; the phone from its own frames.
  image_assets::BridgeProgress progress;
  progress.event_name = install_event(kind, image::events::InstallStep::progress);
  progress.request_id = request_id;
  progress.job_id = asset_id;
  progress.is_lora = kind == AssetKind::lora;
  // Progress never waits: a full or closed queue loses the frame, never slows the download.
  progress.try_send = [outbound](std::string frame) { return outbound.try_send(std::move(frame)).has_value(); };
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto on_progress = image_assets::bridge_progress(std::move(progress));
  // Waits here until the file is installed or the attempt has failed; the two callbacks report
  // meanwhile, row_events for the queue row and on_progress for the phone.
  auto installed =
      co_await ops::install_hub_row(context, std::move(install), std::move(row_events), std::move(on_progress));
  if (!installed) {
    const std::string reason = install_failure_reason(installed.error());
    log::info(kLog, "bridge image install ended without its file", {{"kind", kind_label(kind)}, {"reason", reason}});
    (void)co_await bridge_image_install_failed(outbound, request_id, reason, kind);
    co_return;
  }

  (void)co_await framing::push_json(outbound, reply::ok(request_id, install_frame_type(kind, "done"), with_id(asset_id)));
  // The companion check is for image models only, so a LoRA is finished here.
  if (kind == AssetKind::lora) co_return;

  // Runs after the done frame, so the phone's success message does not wait for it. No status
  // means no prompt.
  const auto status = co_await ops::companions_after_install(paths, asset_id);
  if (!status) co_return;
  if (auto prompt = post_install_prompt(asset_id, *status)) (void)co_await framing::push_json(outbound, std::move(*prompt));
}

asio::awaitable<framing::Result<>> handle_install_image_asset(router::Request request, AssetKind kind) {
  // The frames of an install are matched by this id, so a request without one is refused before
  // work begins.
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  const auto given = asset_ref_of(request.frame);
  if (!given) co_return co_await bridge_image_install_failed(request.outbound, rid, "invalid_input", kind);

  auto context = assets_context(request.context);
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  ops::HubInstall asked{*given, operation_kind(kind)};
  auto accepted = co_await ops::accept_hub_install(context, std::move(asked));
  if (!accepted) {
    const std::string reason(install_refusal_reason(accepted.error()));
    co_return co_await bridge_image_install_failed(request.outbound, rid, reason, kind);
  }

  // Must come before the spawn: accepted is moved into the task there, and the phone should see
  // this frame ahead of any progress. If it cannot be sent, no download starts.
  auto answered = co_await framing::push_json(
      request.outbound, reply::ok(rid, install_frame_type(kind, "accepted"), with_id(accepted->asset_id)));
  if (!answered) co_return answered;

  downloads::types::JobEventCallback row_events;
  if (auto state = request.context.state.lock())
    row_events = state->image_row_events(kind == AssetKind::lora, accepted->asset_id, std::nullopt, std::nullopt);
  auto executor = co_await asio::this_coro::executor;
  // Context, row events and the accepted install are moved into the task, which goes on after this
  // handler has returned.
  asio::co_spawn(executor,
                 run_bridge_image_asset_download(std::move(context), request.outbound, rid, std::move(*accepted),
                                                 std::move(row_events)),
                 [](std::exception_ptr e) {
                   // Null when the task ended normally. An exception pointer gives up its message
                   // only by being thrown again, and without this the message would be lost.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kLog, "bridge: image asset install task failed", {{"error", std::string(ex.what())}});
                   }
                 });
  co_return framing::Result<>{};
}

asio::awaitable<framing::Result<>> handle_install_image_model(router::Request request) {
  co_return co_await handle_install_image_asset(request, AssetKind::image_model);
}

asio::awaitable<framing::Result<>> handle_install_lora(router::Request request) {
  co_return co_await handle_install_image_asset(request, AssetKind::lora);
}

std::string delete_id_of(const json& frame, AssetKind kind) {
  // The kind's own key goes before the general "id". The first string ends the search even if
  // trimming empties it: a blank "lora_id" beside "id" set to "x" gives an empty id, which
  // delete_asset then judges.
  for (std::string_view key : {id_key(kind), std::string_view("id")}) {
    const auto it = frame.find(key);
    if (it != frame.end() && it->is_string())
      return std::string(diagnostics::text::trim(it->get_ref<const std::string&>()));
  }
  return {};
}

bool valid_delete_id(std::string_view id) { return ops::valid_asset_id(id); }

// Takes its texts by value, because a coroutine may still be suspended after the caller's
// temporaries are gone. reply::ok only builds the frame here; its type, such as
// "delete_lora_error", marks the failure.
asio::awaitable<framing::Result<>> push_delete_image_asset_error(framing::OutboundSender outbound,
                                                                 std::string request_id, std::string asset_id,
                                                                 std::string reason, AssetKind kind) {
  json payload = json::object();
  payload[std::string(id_key(kind))] = std::move(asset_id);
  payload["reason"] = std::move(reason);
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::ok(std::optional<std::string>(std::move(request_id)), delete_frame_type(kind, "error"), std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_delete_image_asset(router::Request request, AssetKind kind) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  const std::string id = delete_id_of(request.frame, kind);

  // A phone's delete leaves the Flux companions to the phone's own companion requests.
  const auto context = assets_context(request.context);
  ops::DeleteAsset asked{id, operation_kind(kind), false};
  auto deleted = co_await ops::delete_asset(context, std::move(asked));
  if (!deleted) {
    const auto& error = deleted.error();
    const std::string reason(delete_failure_reason(error.kind));
    // Decides what is logged. An invalid id returns early, and its text is neither logged here nor
    // sent back: the phone gets an empty id.
    switch (error.kind) {
      case ops::DeleteError::Kind::invalid_id:
        co_return co_await push_delete_image_asset_error(request.outbound, rid, "", reason, kind);
      case ops::DeleteError::Kind::not_found:
        log::info(kLog, "bridge: delete_image_asset rejected",
                  {{"rid", rid}, {"kind", kind_label(kind)}, {"reason", reason}});
        break;
      case ops::DeleteError::Kind::io:
        // The detail goes to the log as an excerpt only; the phone is told just "io".
        log::warn(kLog, "bridge: delete_image_asset failed",
                  {{"rid", rid}, {"kind", kind_label(kind)}, {"error", framing::excerpt_200(error.detail)}});
        break;
    }
    co_return co_await push_delete_image_asset_error(request.outbound, rid, id, reason, kind);
  }
  log::info(kLog, "bridge: delete_image_asset ok", {{"rid", rid}, {"kind", kind_label(kind)}});
  json payload = json::object();
  // The trimmed id is returned under the kind's own key, even if the request used "id".
  payload[std::string(id_key(kind))] = id;
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, delete_frame_type(kind, "ok"), std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_delete_image_model(router::Request request) {
  co_return co_await handle_delete_image_asset(request, AssetKind::image_model);
}

asio::awaitable<framing::Result<>> handle_delete_lora(router::Request request) {
  co_return co_await handle_delete_image_asset(request, AssetKind::lora);
}

}  // namespace quorva::network::bridge::handlers::image_assets
