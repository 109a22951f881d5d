#pragma once
// The phones' requests about the PhotoMaker v1 weights: the status for the active image model, the install
// with progress, and the removal. Only the asking phone hears of them; nothing is broadcast.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "image/photomaker.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "operations/image_assets/photomaker.hpp"

namespace quorva::network::bridge::handlers::image_assets {

inline constexpr std::string_view kPhotoMakerFramesTarget =
    "quorva_desktop_lib::network::bridge::handlers::image_assets::photomaker";

// {"installed", "supported", "active_family_sdxl"}.
nlohmann::json photomaker_status_json(const operations::image_assets::PhotoMakerStatus& status);

// {"type": "install_photomaker_v1_progress", "request_id", "stage", "downloaded", "total"}.
nlohmann::json photomaker_progress_frame(const std::string& request_id, const image::photomaker::InstallProgress& progress);

// "photomaker_status": answers "photomaker_status_reply" for the active model the live settings name,
// waiting for room.
boost::asio::awaitable<framing::Result<>> handle_photomaker_status(router::Request request);

// "install_photomaker_v1": without a request id MalformedJson and nothing sent. Otherwise answers
// "install_photomaker_v1_accepted" and starts the install, which outlives the phone. A second request while
// one downloads waits for it and then finds the weights in place.
boost::asio::awaitable<framing::Result<>> handle_install_photomaker_v1(router::Request request);

// The install task: progress frames offered (dropped while the queue is full), then
// "install_photomaker_v1_done" {"installed"} or "install_photomaker_v1_failed" {"reason"}, waiting for room.
boost::asio::awaitable<void> run_bridge_photomaker_v1_install(framing::OutboundSender outbound,
                                                              std::string request_id,
                                                              operations::image_assets::Context context);

// "uninstall_photomaker_v1": removes the weights and answers "uninstall_photomaker_v1_reply" {"installed"},
// with "error" when the file stayed.
boost::asio::awaitable<framing::Result<>> handle_uninstall_photomaker_v1(router::Request request);

}  // namespace quorva::network::bridge::handlers::image_assets
