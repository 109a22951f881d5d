#pragma once
// A phone's installs of image models and LoRAs from hub files, and its deletes of installed ones. An install
// answers at once and downloads in a detached task that outlives the connection; its frames stop when the
// phone goes, its window events do not. A delete removes the file found in the folders of the live settings.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "image/downloads_glue.hpp"
#include "image/flux_companions.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/handlers/image_assets/install_frames.hpp"
#include "network/bridge/router.hpp"
#include "operations/image_assets/context.hpp"
#include "operations/image_assets/delete_asset.hpp"
#include "operations/image_assets/hub_install.hpp"

namespace quorva::network::bridge::handlers::image_assets {

inline constexpr std::size_t kMaxDeleteIdBytes = operations::image_assets::kMaxAssetIdBytes;

// The image asset operations' context: the application state's, or an empty one (default settings, no
// window, no queue) for a bridge context built without a state.
operations::image_assets::Context assets_context(const BridgeRuntimeContext& context);

operations::image_assets::AssetKind operation_kind(AssetKind kind);

// The accepted extensions of a kind, compared in lower case.
std::span<const std::string_view> asset_extensions(AssetKind kind);

// The first of "asset_ref", "model_ref", "lora_ref" whose value is a string.
std::optional<std::string> asset_ref_of(const nlohmann::json& frame);
// The reference as it will be installed, or none when the kind may not install it.
std::optional<std::string> checked_asset_ref(std::string_view reference, AssetKind kind);

// "install_image_model", "install_lora" / "install_image_lora": "…_accepted" with the asset id, then the
// download in the background. A refused reference, or a hub the settings turn off, answers "…_failed"
// "invalid_input"; no request id, MalformedJson and nothing sent.
boost::asio::awaitable<framing::Result<>> handle_install_image_asset(router::Request request, AssetKind kind);
boost::asio::awaitable<framing::Result<>> handle_install_image_model(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_install_lora(router::Request request);

// The background part of an install: the file's queue row followed (its window events made by
// `row_events`), progress frames offered without waiting, the done or failed frame, and after an image model
// the Flux companion prompt.
boost::asio::awaitable<void> run_bridge_image_asset_download(operations::image_assets::Context context,
                                                             framing::OutboundSender outbound, std::string request_id,
                                                             operations::image_assets::AcceptedInstall install,
                                                             downloads::types::JobEventCallback row_events);

// The reason codes the phones hear, one table per error: a refused install, a failed install (the image
// error's own code, or the download error's class: "io" for local failures, "invalid_input", else
// "network"), a failed delete.
std::string_view install_refusal_reason(operations::image_assets::InstallRefusal refusal);
std::string install_failure_reason(const image::downloads_glue::DirectError& error);
std::string_view delete_failure_reason(operations::image_assets::DeleteError::Kind kind);

// The unsolicited "flux_companion_status_reply" after `asset_id` was installed, when that model needs
// companions and one of them is missing.
std::optional<nlohmann::json> post_install_prompt(std::string_view asset_id,
                                                  const image::flux_companions::FluxCompanionStatus& status);

// The id key's string, else "id"'s, else empty; Unicode white space trimmed from both ends.
std::string delete_id_of(const nlohmann::json& frame, AssetKind kind);
// 1..512 bytes without a control character (C0, DEL, C1).
bool valid_delete_id(std::string_view id);

// "delete_image_model", "delete_lora": "…_ok" or "…_error" ("invalid_input", "not_found", "io").
boost::asio::awaitable<framing::Result<>> handle_delete_image_asset(router::Request request, AssetKind kind);
boost::asio::awaitable<framing::Result<>> handle_delete_image_model(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_delete_lora(router::Request request);

// Queues {"type": "delete_…_error", "request_id", id key: `asset_id`, "reason"}, waiting for room.
boost::asio::awaitable<framing::Result<>> push_delete_image_asset_error(framing::OutboundSender outbound,
                                                                        std::string request_id, std::string asset_id,
                                                                        std::string reason, AssetKind kind);

}  // namespace quorva::network::bridge::handlers::image_assets
