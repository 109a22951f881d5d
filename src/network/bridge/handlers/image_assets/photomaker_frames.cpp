/*
 * Answers a phone's status, install and removal requests for the PhotoMaker weights by calling the
 * image asset operations and turning their results into JSON frames. Status and removal reply
 * within the request. An install queues its accepted frame first, then hands the sender, the
 * request id and the context to a detached task, which offers progress and ends by queueing one
 * done or failed frame.
 */
#include "network/bridge/handlers/image_assets/photomaker_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/image_assets.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace asio = boost::asio;
namespace pm = image::photomaker;
namespace ops = operations::image_assets;
using nlohmann::json;

json photomaker_status_json(const ops::PhotoMakerStatus& status) {
  json payload = json::object();
  payload["installed"] = status.installed;
  payload["supported"] = status.supported;
  payload["active_family_sdxl"] = status.active_family_sdxl;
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
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const auto context = assets_context(request.context);
  // The second field stays empty because the active model is taken from the settings, not from the
  // request.
  const ops::PhotoMakerStatusRequest asked{ops::ActiveModelFrom::settings, {}};
  const auto status = co_await ops::photomaker_status(context, asked);
  auto payload = photomaker_status_json(status);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "photomaker_status_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_install_photomaker_v1(router::Request request) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  framing::OutboundSender outbound = request.outbound;
  // Awaited before the task is spawned, so the accepted frame enters the queue ahead of any
  // progress frame. If the push fails, the error is returned and no install starts.
  auto accepted = co_await framing::push_json(outbound, reply::ok(rid, "install_photomaker_v1_accepted", json::object()));
  if (!accepted) co_return accepted;
  auto executor = co_await asio::this_coro::executor;
  // The task takes its arguments by value, so its coroutine owns them once this request is gone;
  // the context is built here, while the request is still alive.
  asio::co_spawn(executor, run_bridge_photomaker_v1_install(std::move(outbound), rid, assets_context(request.context)),
                 asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<void> run_bridge_photomaker_v1_install(framing::OutboundSender outbound, std::string request_id,
                                                       ops::Context context) {
  // Captures copies of the id and the sender, since both are needed again for the last frame. A
  // progress frame that finds no room is lost, which the ignored result accepts.
  pm::ProgressCallback on_progress = [rid = request_id, progress_outbound = outbound](const pm::InstallProgress& p) {
    (void)framing::offer_json(progress_outbound, photomaker_progress_frame(rid, p));
  };
  ops::PhotoMakerInstall install{false, std::move(on_progress)};
  auto installed = co_await ops::install_photomaker(context, std::move(install));
  json frame;
  if (installed) {
    json payload = json::object();
    // Asked again after a successful install instead of assumed true, so the done frame carries
    // what the check finds.
    payload["installed"] = co_await ops::photomaker_weights_installed();
    frame = reply::ok(request_id, "install_photomaker_v1_done", std::move(payload));
  } else {
    const std::string reason(installed.error().token());
    frame = reply::err_reason(request_id, "install_photomaker_v1_failed", reason);
    log::warn(kPhotoMakerFramesTarget, "bridge: PhotoMaker v1 install failed", {{"rid", request_id}, {"reason", reason}});
  }
  (void)co_await framing::push_json(std::move(outbound), std::move(frame));
}

asio::awaitable<framing::Result<>> handle_uninstall_photomaker_v1(router::Request request) {
  const auto context = assets_context(request.context);
  const auto removal = co_await ops::uninstall_photomaker(context);
  json payload = json::object();
  payload["installed"] = removal.installed;
  // The key is left out when removal succeeds, so its presence marks a failure; "installed" is
  // sent in both cases.
  if (removal.error) payload["error"] = std::string(removal.error->token());
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "uninstall_photomaker_v1_reply", std::move(payload)));
}

}  // namespace quorva::network::bridge::handlers::image_assets
