#include "network/bridge/handlers/image_assets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/runner/delete_image_asset.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace asio = boost::asio;
using image::ImageBackendError;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "quorva_desktop_lib::network::bridge::handlers::image_assets";

std::shared_ptr<runtime::AppHandle> window_of(const BridgeRuntimeContext& context) {
  if (!context.app_handle) return nullptr;
  auto handle = context.app_handle->get();
  return handle ? *handle : nullptr;
}

json with_id(const std::string& asset_id) {
  json payload = json::object();
  payload["id"] = asset_id;
  return payload;
}

void emit(const std::shared_ptr<runtime::AppHandle>& window, const std::string& event, const std::string& payload) {
  if (window) (void)window->emit(event, payload);
}

// A failure of the listing counts as no model that needs companions.
asio::awaitable<bool> needs_companions(config::DownloadPaths paths, std::string asset_id) {
  try {
    co_return co_await image::flux_companions::model_needs_companions(std::move(paths), std::move(asset_id));
  } catch (const std::exception&) {
    co_return false;
  }
}

image::downloads_glue::Context download_context_of(const ImageServices& services, config::DesktopSettings settings) {
  image::downloads_glue::Context c;
  c.civitai = services.civitai;
  if (settings.civitai_search_key && !settings.civitai_search_key->empty())
    c.civitai.search_key = *settings.civitai_search_key;
  c.hub = services.llm;
  // Plain http to loopback exactly when the hub's record allows it (test hubs).
  c.downloads.allow_loopback_http = services.llm.allow_loopback_http;
  c.settings = std::move(settings);
  return c;
}

std::string_view id_key(AssetKind kind) { return kind == AssetKind::lora ? "lora_id" : "model_id"; }
std::string_view kind_label(AssetKind kind) { return kind == AssetKind::lora ? "lora" : "image_model"; }
std::string delete_frame_type(AssetKind kind, std::string_view suffix) {
  std::string type = kind == AssetKind::lora ? "delete_lora_" : "delete_image_model_";
  type += suffix;
  return type;
}

}  // namespace

std::span<const std::string_view> asset_extensions(AssetKind kind) {
  if (kind == AssetKind::lora) return image::asset_path::kLoraExtensions;
  return image::asset_path::kModelExtensions;
}

std::optional<std::string> asset_ref_of(const json& frame) {
  for (const char* key : {"asset_ref", "model_ref", "lora_ref"}) {
    const auto it = frame.find(key);
    if (it != frame.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> checked_asset_ref(std::string_view reference, AssetKind kind) {
  return image::asset_path::validate_asset_ref(reference, asset_extensions(kind));
}

std::string install_failure_reason(const image::downloads_glue::DirectError& error) {
  if (const auto* image = std::get_if<ImageBackendError>(&error)) return std::string(image->token());
  using K = downloads::types::DownloadError::Kind;
  switch (std::get<downloads::types::DownloadError>(error).kind()) {
    case K::DestinationUnavailable:
    case K::InsufficientDiskSpace:
    case K::PathTooLong:
    case K::Io: return "io";
    case K::InvalidInput: return "invalid_input";
    case K::NotFound:
    case K::Unauthorized:
    case K::Network:
    case K::WriteFailed:
    case K::ChecksumMismatch:
    case K::VerificationFailed: break;
  }
  return "network";
}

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

asio::awaitable<void> run_bridge_image_asset_download(std::shared_ptr<runtime::AppHandle> window,
                                                      framing::OutboundSender outbound, std::string request_id,
                                                      std::string reference, AssetKind kind,
                                                      image::downloads_glue::Context download_context,
                                                      std::optional<downloads::queue::QueueHandle> queue) {
  const std::string asset_id = image::asset_path::sanitize_asset_id(reference);
  const bool is_lora = kind == AssetKind::lora;
  const auto paths = download_context.settings.download_paths;

  image_assets::BridgeProgress progress;
  progress.window = window;
  progress.event_name = install_event_name(kind, "progress");
  progress.request_id = request_id;
  progress.job_id = asset_id;
  progress.is_lora = is_lora;
  // Progress never waits: a full or closed queue loses the frame, never slows the download.
  progress.try_send = [outbound](std::string frame) { return outbound.try_send(std::move(frame)).has_value(); };
  auto on_progress = image_assets::bridge_progress(std::move(progress));

  auto installed = co_await image::downloads_glue::download_hf_asset(std::move(download_context), reference, is_lora,
                                                                     std::move(on_progress), std::move(queue));
  if (!installed) {
    const std::string reason = install_failure_reason(installed.error());
    emit(window, install_event_name(kind, "failed"), framing::LocalInstallFailed{asset_id, reason}.to_json().dump());
    (void)co_await bridge_image_install_failed(outbound, request_id, reason, kind);
    co_return;
  }

  emit(window, install_event_name(kind, "done"), with_id(asset_id).dump());
  (void)co_await framing::push_json(outbound, reply::ok(request_id, install_frame_type(kind, "done"), with_id(asset_id)));
  if (is_lora) co_return;

  if (!co_await needs_companions(paths, asset_id)) co_return;
  const auto status = co_await image::flux_companions::status(paths);
  if (auto prompt = post_install_prompt(asset_id, status)) (void)co_await framing::push_json(outbound, std::move(*prompt));
}

asio::awaitable<framing::Result<>> handle_install_image_asset(router::Request request, AssetKind kind) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  const auto given = asset_ref_of(request.frame);
  std::optional<std::string> reference;
  if (given) reference = checked_asset_ref(*given, kind);
  if (!reference) co_return co_await bridge_image_install_failed(request.outbound, rid, "invalid_input", kind);
  const std::string asset_id = image::asset_path::sanitize_asset_id(*reference);

  const auto& context = request.context;
  ImageServices services;
  if (auto state = context.state.lock()) services = state->image_services();
  config::DesktopSettings settings;
  {
    auto live = co_await context.settings->read();
    settings = *live;
  }
  auto download_context = download_context_of(services, std::move(settings));
  std::optional<downloads::queue::QueueHandle> queue;
  if (context.download_queue) queue = context.download_queue;

  auto accepted = co_await framing::push_json(request.outbound,
                                              reply::ok(rid, install_frame_type(kind, "accepted"), with_id(asset_id)));
  if (!accepted) co_return accepted;

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_bridge_image_asset_download(window_of(context), request.outbound, rid, std::move(*reference), kind,
                                                 std::move(download_context), std::move(queue)),
                 [](std::exception_ptr e) {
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
  for (std::string_view key : {id_key(kind), std::string_view("id")}) {
    const auto it = frame.find(key);
    if (it != frame.end() && it->is_string())
      return std::string(diagnostics::text::trim(it->get_ref<const std::string&>()));
  }
  return {};
}

bool valid_delete_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxDeleteIdBytes && !diagnostics::text::has_control(id);
}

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
  if (!valid_delete_id(id))
    co_return co_await push_delete_image_asset_error(request.outbound, rid, "", "invalid_input", kind);

  auto not_found = [&]() {
    log::info(kLog, "bridge: delete_image_asset rejected",
              {{"rid", rid}, {"kind", kind_label(kind)}, {"reason", "not_found"}});
    return push_delete_image_asset_error(request.outbound, rid, id, "not_found", kind);
  };

  // The folders the live settings name, as the installs write into them.
  config::DownloadPaths paths;
  {
    auto live = co_await request.context.settings->read();
    paths = live->download_paths;
  }
  const auto path = co_await runtime::blocking([&] {
    return kind == AssetKind::lora ? image::asset_path::resolve_lora_path(paths, id)
                                   : image::asset_path::resolve_image_model_path(paths, id);
  });
  if (!path) co_return co_await not_found();

  auto deleted = co_await image::runner::delete_image_asset(*path);
  if (!deleted) {
    const auto failed = deleted.error().kind();
    if (failed == ImageBackendError::Kind::ModelNotFound || failed == ImageBackendError::Kind::LoraNotFound)
      co_return co_await not_found();
    log::warn(kLog, "bridge: delete_image_asset failed",
              {{"rid", rid}, {"kind", kind_label(kind)}, {"error", framing::excerpt_200(deleted.error().token())}});
    co_return co_await push_delete_image_asset_error(request.outbound, rid, id, "io", kind);
  }
  log::info(kLog, "bridge: delete_image_asset ok", {{"rid", rid}, {"kind", kind_label(kind)}});
  json payload = json::object();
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
