#include "network/bridge/handlers/image_assets/photomaker_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "image/endpoints.hpp"
#include "image/presets.hpp"
#include "image/weight_install.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace asio = boost::asio;
namespace pm = image::photomaker;
using nlohmann::json;

namespace {

asio::awaitable<config::DesktopSettings> live_settings(const BridgeRuntimeContext& context) {
  if (!context.settings) co_return config::DesktopSettings{};
  auto guard = co_await context.settings->read();
  co_return *guard;
}

asio::awaitable<bool> weights_present() {
  co_return co_await runtime::blocking([] { return pm::is_v1_installed(); });
}

}  // namespace

json photomaker_status_payload(const config::DesktopSettings& settings) {
  const auto active = image::presets::active_image_model_id_from_settings(settings);
  json payload = json::object();
  payload["installed"] = pm::is_v1_installed();
  payload["supported"] = pm::resolve_anchor_backend(settings.download_paths, active) != pm::AnchorBackend::None;
  payload["active_family_sdxl"] =
      pm::resolve_active_family(settings.download_paths, active) == image::state::ImageModelKind::StableDiffusionXl;
  return payload;
}

json photomaker_progress_frame(const std::string& request_id, const pm::InstallProgress& progress) {
  json payload = json::object();
  payload["stage"] = progress.stage;
  payload["downloaded"] = progress.downloaded;
  payload["total"] = progress.total;
  return reply::ok(request_id, "install_photomaker_v1_progress", std::move(payload));
}

asio::awaitable<framing::Result<>> handle_photomaker_status(router::Request request) {
  const auto settings = co_await live_settings(request.context);
  auto payload = co_await runtime::blocking([&] { return photomaker_status_payload(settings); });
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "photomaker_status_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_install_photomaker_v1(router::Request request) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  framing::OutboundSender outbound = request.outbound;
  auto accepted = co_await framing::push_json(outbound, reply::ok(rid, "install_photomaker_v1_accepted", json::object()));
  if (!accepted) co_return accepted;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_bridge_photomaker_v1_install(std::move(outbound), rid), asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<void> run_bridge_photomaker_v1_install(framing::OutboundSender outbound, std::string request_id) {
  pm::ProgressCallback on_progress = [rid = request_id, progress_outbound = outbound](const pm::InstallProgress& p) {
    (void)framing::offer_json(progress_outbound, photomaker_progress_frame(rid, p));
  };
  std::expected<void, image::ImageBackendError> installed;
  if (auto sources = image::weight_install::sources_of(*image::endpoints())) {
    installed = co_await pm::install_v1_with_progress(std::move(on_progress), std::move(*sources));
  } else if (co_await weights_present()) {
    // A program built without a weights hub (the test build) still finds weights already in place.
    on_progress(pm::InstallProgress{"verifying", 1, 1});
  } else {
    installed = std::unexpected(image::ImageBackendError(image::ImageBackendError::Kind::Network));
  }
  json frame;
  if (installed) {
    json payload = json::object();
    payload["installed"] = co_await weights_present();
    frame = reply::ok(request_id, "install_photomaker_v1_done", std::move(payload));
  } else {
    const std::string reason(installed.error().token());
    frame = reply::err_reason(request_id, "install_photomaker_v1_failed", reason);
    log::warn(kPhotoMakerFramesTarget, "bridge: PhotoMaker v1 install failed", {{"rid", request_id}, {"reason", reason}});
  }
  (void)co_await framing::push_json(std::move(outbound), std::move(frame));
}

asio::awaitable<framing::Result<>> handle_uninstall_photomaker_v1(router::Request request) {
  auto removed = co_await pm::uninstall_v1();
  json payload = json::object();
  payload["installed"] = co_await weights_present();
  if (!removed) payload["error"] = std::string(removed.error().token());
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "uninstall_photomaker_v1_reply", std::move(payload)));
}

}  // namespace quorva::network::bridge::handlers::image_assets
