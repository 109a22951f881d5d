/*
 * Answers a phone's requests for the image runner's status and for its installation. Both report
 * the runner through the same JSON object, nested under "runner" in the status reply and in the
 * done frame. An install is accepted first and then carried on by a detached task, which offers
 * progress frames while it downloads and waits for room only for its final done or failed frame.
 */
#include "network/bridge/handlers/image_assets/runner_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/image_assets.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "operations/image_assets/runner.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace asio = boost::asio;
namespace ops = operations::image_assets;
using nlohmann::json;

json runner_status_json(const image::state::ImageRunnerStatus& status) {
  json out = json::object();
  out["installed"] = status.installed;
  // A missing path is sent as null instead of being left out, so the object has the same keys in
  // every state.
  out["path"] = status.path ? json(status.path->string()) : json(nullptr);
  out["source"] = status.source;
  out["image_model_warm"] = status.image_model_warm;
  out["image_warm_state"] = image::state::to_string(status.image_warm_state);
  return out;
}

json runner_progress_frame(const std::string& request_id,
                           const image::runner_install::RunnerInstallProgress& progress) {
  json payload = json::object();
  payload["stage"] = progress.stage;
  payload["downloaded"] = progress.downloaded;
  payload["total"] = progress.total;
  // Null when the installer gives no percentage, which keeps "unknown" apart from a real 0.
  payload["percent"] = progress.percent ? json(*progress.percent) : json(nullptr);
  return reply::ok(request_id, "install_image_runner_progress", std::move(payload));
}

asio::awaitable<framing::Result<>> handle_image_runner_status(router::Request request) {
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const auto context = assets_context(request.context);
  const auto status = co_await ops::runner_status(context);
  json payload = json::object();
  payload["runner"] = runner_status_json(status);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "image_runner_status_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_install_image_runner(router::Request request) {
  // Checked before anything is queued or started, because the accepted, progress and final frames
  // are all tied to the request by this id.
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = *request.request_id;
  framing::OutboundSender outbound = request.outbound;
  // The order matters: queued before the spawn, the accepted frame precedes the task's own frames,
  // and a failed push returns early without starting an install.
  auto accepted = co_await framing::push_json(outbound, reply::ok(rid, "install_image_runner_accepted", json::object()));
  if (!accepted) co_return accepted;
  auto executor = co_await asio::this_coro::executor;
  // Spawned on the handler's own executor and detached, so the handler returns without waiting for
  // the download. The sender, id and context are passed by value and do not depend on the request
  // staying alive.
  asio::co_spawn(executor, run_bridge_image_runner_install(std::move(outbound), rid, assets_context(request.context)),
                 asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<void> run_bridge_image_runner_install(framing::OutboundSender outbound, std::string request_id,
                                                      ops::Context context) {
  log::info(kRunnerFramesTarget, "bridge: image runner install started", {{"rid", request_id}});
  // The installer may report from the download's own thread: the callback only offers, never waits.
  image::runner_install::RunnerProgressFn on_progress =
      [rid = request_id, progress_outbound = outbound](const image::runner_install::RunnerInstallProgress& p) {
        (void)framing::offer_json(progress_outbound, runner_progress_frame(rid, p));
      };
  // The callback holds its own copies of the id and the sender, so moving it into the install
  // leaves the originals usable for the final frame below.
  ops::RunnerInstall install{true, std::move(on_progress)};
  auto installed = co_await ops::install_runner(context, std::move(install));
  json frame;
  if (installed) {
    json payload = json::object();
    // Uses the status the install itself returned, so no second status query is made.
    payload["runner"] = runner_status_json(*installed);
    frame = reply::ok(request_id, "install_image_runner_done", std::move(payload));
    log::info(kRunnerFramesTarget, "bridge: image runner install done", {{"rid", request_id}});
  } else {
    // Copied into a string because the same token goes both to the phone as the reason and to the
    // log.
    const std::string reason(installed.error().token());
    frame = reply::err_reason(request_id, "install_image_runner_failed", reason);
    log::warn(kRunnerFramesTarget, "bridge: image runner install failed", {{"rid", request_id}, {"reason", reason}});
  }
  (void)co_await framing::push_json(std::move(outbound), std::move(frame));
}

}  // namespace quorva::network::bridge::handlers::image_assets
