#include "network/bridge/handlers/civitai.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "civitai/catalog.hpp"
#include "civitai/version_select.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::civitai {
namespace asio = boost::asio;
namespace cv = quorva::civitai;
using nlohmann::json;

namespace {

json with_id(const std::string& install_id) {
  json payload = json::object();
  payload["id"] = install_id;
  return payload;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> not_blank(const std::optional<std::string>& text) {
  if (!text || diagnostics::text::trim(*text).empty()) return std::nullopt;
  return text;
}

std::shared_ptr<runtime::AppHandle> window_of(const BridgeRuntimeContext& context) {
  if (!context.app_handle) return nullptr;
  auto handle = context.app_handle->get();
  return handle ? *handle : nullptr;
}

asio::awaitable<config::DesktopSettings> live_settings(const BridgeRuntimeContext& context) {
  if (!context.settings) co_return config::DesktopSettings{};
  auto guard = co_await context.settings->read();
  co_return *guard;
}

// The catalog's places with the live settings' search key, when they set one. None once the application
// state is gone: a context without one never reaches the production catalog.
std::optional<cv::Endpoints> catalog_endpoints(const std::optional<ImageServices>& services,
                                               const config::DesktopSettings& settings) {
  if (!services) return std::nullopt;
  cv::Endpoints endpoints = services->civitai;
  if (settings.civitai_search_key && !settings.civitai_search_key->empty())
    endpoints.search_key = *settings.civitai_search_key;
  return endpoints;
}

std::optional<ImageServices> services_of(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->image_services();
  return std::nullopt;
}

}  // namespace

std::string_view civitai_reason(CivitaiError kind) { return cv::client::reason_code(kind); }

asio::awaitable<framing::Result<>> bridge_civitai_error(framing::OutboundSender outbound, std::string frame_type,
                                                        std::string request_id, CivitaiError kind) {
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::err_reason(std::optional<std::string>(std::move(request_id)), frame_type, civitai_reason(kind)));
}

asio::awaitable<framing::Result<>> handle_civitai_search(router::Request request) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string& rid = *request.request_id;
  std::string query;
  if (auto it = request.frame.find("query"); it != request.frame.end() && it->is_string())
    query = it->get<std::string>();
  std::vector<cv::asset::CivitaiType> types;
  if (auto it = request.frame.find("types"); it != request.frame.end()) types = cv::asset::kinds_from_json(*it);

  const auto settings = co_await live_settings(request.context);
  auto endpoints = catalog_endpoints(services_of(request.context), settings);
  if (!endpoints)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_search_error", rid, CivitaiError::Network);
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  std::vector<std::string> no_base_models;
  std::optional<std::string> default_order;
  auto hits = co_await cv::catalog::search(std::move(query), std::move(types), std::move(no_base_models),
                                           std::move(default_order), kSearchLimit, std::move(*endpoints));
  if (!hits)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_search_error", rid, hits.error());
  // The limit is only asked of the catalog; a listing that ignores it still reaches the phone capped.
  if (hits->size() > kSearchLimit) hits->resize(kSearchLimit);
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
  if (auto it = request.frame.find("sha256"); it != request.frame.end() && it->is_string())
    sha256 = it->get<std::string>();

  const auto settings = co_await live_settings(request.context);
  auto endpoints = catalog_endpoints(services_of(request.context), settings);
  if (!endpoints)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_version_by_hash_error", rid,
                                            CivitaiError::Network);
  auto version = co_await cv::version_select::version_by_hash(sha256, std::move(*endpoints));
  if (!version)
    co_return co_await bridge_civitai_error(request.outbound, "civitai_version_by_hash_error", rid, version.error());
  json payload = json::object();
  payload["version"] = *version ? cv::asset::frame_value(**version) : json(nullptr);
  co_return co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "civitai_version_by_hash_reply", std::move(payload)));
}

// ---- installs ----

std::optional<std::uint64_t> catalog_id(const nlohmann::json& frame, std::string_view key) {
  if (!frame.is_object()) return std::nullopt;
  const auto it = frame.find(key);
  // A non-negative integer literal parses as unsigned; a negative one, a fraction or an exponent does not.
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string install_id_of(std::uint64_t version_id, std::uint64_t file_id) {
  return "civitai-" + std::to_string(version_id) + "-" + std::to_string(file_id);
}

bool file_kind_matches(std::string_view file_type, AssetKind kind) {
  const std::string t = lower_ascii(file_type);
  auto has = [&t](std::string_view needle) { return t.find(needle) != std::string::npos; };
  if (kind == AssetKind::lora) return has("lora") || has("lyco") || has("locon");
  return has("model") || has("vae") || has("checkpoint");
}

asio::awaitable<framing::Result<>> handle_install_civitai_asset(router::Request request, AssetKind kind) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string& rid = *request.request_id;
  const auto& context = request.context;
  auto fail = [&](std::string_view reason) {
    return image_assets::bridge_image_install_failed(request.outbound, rid, std::string(reason), kind);
  };

  const auto version_id = catalog_id(request.frame, "version_id");
  const auto file_id = catalog_id(request.frame, "file_id");
  if (!version_id || !file_id) co_return co_await fail("invalid_input");

  const auto services = services_of(context);
  auto settings = co_await live_settings(context);
  const auto endpoints = catalog_endpoints(services, settings);
  if (!endpoints) co_return co_await fail(civitai_reason(CivitaiError::Network));

  auto recommended = co_await cv::sidecar::aggregate_recommended_settings(*version_id, *endpoints);
  if (!recommended) co_return co_await fail(civitai_reason(recommended.error()));
  auto version = co_await cv::version_select::fetch_version(*version_id, *endpoints);
  if (!version) co_return co_await fail(civitai_reason(version.error()));

  const cv::asset::CivitaiFile* file = nullptr;
  for (const auto& f : version->files) {
    if (f.id == *file_id) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) co_return co_await fail("not_found");
  if (!file_kind_matches(file->type, kind)) co_return co_await fail("invalid_input");

  InstallTask task;
  task.outbound = request.outbound;
  task.window = window_of(context);
  task.request_id = rid;
  task.install_id = install_id_of(*version_id, *file_id);
  task.kind = kind;
  task.version_id = *version_id;
  task.model_id = version->model_id.value_or(0);
  task.file_id = *file_id;
  task.file = *file;
  task.base_model = not_blank(version->base_model);
  task.model_name = not_blank(version->model_name);
  task.recommended = std::move(*recommended);
  task.places.settings = std::move(settings);
  task.places.hub = services->llm;
  task.places.civitai = *endpoints;
  // Loopback http for the file exactly when the hub or the catalog allows it (tests only).
  task.places.downloads.allow_loopback_http = services->llm.allow_loopback_http || endpoints->allow_loopback_http;
  task.queue = context.download_queue;

  const std::string install_id = task.install_id;
  auto accepted = co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, image_assets::install_frame_type(kind, "accepted"), with_id(install_id)));
  if (!accepted) co_return accepted;
  log::info(kTarget, "bridge civitai install accepted",
            {{"install_id", install_id}, {"kind", kind == AssetKind::lora ? "lora" : "image_model"}});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_bridge_civitai_download(std::move(task)), asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<framing::Result<>> handle_install_civitai_model(router::Request request) {
  co_return co_await handle_install_civitai_asset(request, AssetKind::image_model);
}

asio::awaitable<framing::Result<>> handle_install_civitai_lora(router::Request request) {
  co_return co_await handle_install_civitai_asset(request, AssetKind::lora);
}

std::string_view download_failure_reason(const image::downloads_glue::DirectError& error) {
  if (const auto* image_error = std::get_if<image::ImageBackendError>(&error)) {
    switch (image_error->kind()) {
      case image::ImageBackendError::Kind::InvalidInput: return "invalid_input";
      case image::ImageBackendError::Kind::Network: return "network";
      default: return "io";
    }
  }
  using K = downloads::types::DownloadError::Kind;
  switch (std::get<downloads::types::DownloadError>(error).kind()) {
    case K::DestinationUnavailable:
    case K::InsufficientDiskSpace:
    case K::PathTooLong:
    case K::Io: return "io";
    case K::NotFound:
    case K::Network:
    case K::WriteFailed:
    case K::ChecksumMismatch:
    case K::VerificationFailed: return "network";
    case K::Unauthorized:
    case K::InvalidInput: return "invalid_input";
  }
  return "io";
}

asio::awaitable<void> run_bridge_civitai_download(InstallTask task) {
  const bool is_lora = task.kind == AssetKind::lora;
  image_assets::BridgeProgress progress;
  progress.window = task.window;
  progress.event_name = image_assets::install_event_name(task.kind, "progress");
  progress.request_id = task.request_id;
  progress.job_id = task.install_id;
  progress.is_lora = is_lora;
  // Progress never waits: a phone that reads slowly loses progress frames, never slows the download.
  progress.try_send = [outbound = task.outbound](std::string frame) {
    return outbound.try_send(std::move(frame)).has_value();
  };

  image::downloads_glue::CivitaiDownloadSpec spec;
  spec.file_name = task.file.name;
  spec.download_url = task.file.download_url;
  spec.version_id = task.version_id;
  spec.model_id = task.model_id;
  spec.base_model = task.base_model;
  spec.model_name = task.model_name;
  spec.recommended = task.recommended;
  spec.is_lora = is_lora;
  std::optional<downloads::queue::QueueHandle> queue;
  if (task.queue) queue = task.queue;

  auto installed = co_await image::downloads_glue::download_civitai_asset(
      task.places, std::move(spec), image_assets::bridge_progress(std::move(progress)), std::move(queue));
  if (installed) {
    log::info(kTarget, "bridge civitai install done", {{"install_id", task.install_id}, {"asset_id", *installed}});
    if (task.window) (void)task.window->emit(image_assets::install_event_name(task.kind, "done"), with_id(task.install_id).dump());
    (void)co_await framing::push_json(
        task.outbound,
        reply::ok(task.request_id, image_assets::install_frame_type(task.kind, "done"), with_id(task.install_id)));
    co_return;
  }
  const std::string reason(download_failure_reason(installed.error()));
  log::warn(kTarget, "bridge civitai install failed", {{"install_id", task.install_id}, {"reason", reason}});
  if (task.window)
    (void)task.window->emit(image_assets::install_event_name(task.kind, "failed"),
                            framing::LocalInstallFailed{task.install_id, reason}.to_json().dump());
  (void)co_await image_assets::bridge_image_install_failed(task.outbound, task.request_id, reason, task.kind);
}

}  // namespace quorva::network::bridge::handlers::civitai
