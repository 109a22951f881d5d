#pragma once
// The phones' requests about the stable-diffusion.cpp runner: its status, and its install from the latest
// release with progress. Only the asking phone hears of an install; nothing is broadcast.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "image/runner_install.hpp"
#include "image/state/types.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "operations/image_assets/context.hpp"

namespace quorva::network::bridge::handlers::image_assets {

inline constexpr std::string_view kRunnerFramesTarget =
    "quorva_desktop_lib::network::bridge::handlers::image_assets::runner";

// The runner status as the phones read it under "runner".
nlohmann::json runner_status_json(const image::state::ImageRunnerStatus& status);

// {"type": "install_image_runner_progress", "request_id", "stage", "downloaded", "total", "percent"}
// ("percent" null while no total is known).
nlohmann::json runner_progress_frame(const std::string& request_id,
                                     const image::runner_install::RunnerInstallProgress& progress);

// "image_runner_status": answers "image_runner_status_reply" {"runner"}, waiting for room in the queue.
boost::asio::awaitable<framing::Result<>> handle_image_runner_status(router::Request request);

// "install_image_runner": without a request id MalformedJson and nothing sent. Otherwise answers
// "install_image_runner_accepted" and starts the install, which outlives the phone. A request that comes
// while another install runs is accepted too; its install waits for the running one, then runs.
boost::asio::awaitable<framing::Result<>> handle_install_image_runner(router::Request request);

// The install task: progress frames offered (dropped while the queue is full), then
// "install_image_runner_done" {"runner"} or "install_image_runner_failed" {"reason"}, waiting for room.
boost::asio::awaitable<void> run_bridge_image_runner_install(framing::OutboundSender outbound,
                                                             std::string request_id,
                                                             operations::image_assets::Context context);

}  // namespace quorva::network::bridge::handlers::image_assets
