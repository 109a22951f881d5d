#pragma once
// The phones' Civitai requests: a catalog search, a lookup of a file by its SHA-256, and the install of one
// file of one catalog version as an image model or a LoRA. The lookups answer once and keep nothing; an
// install is checked against the catalog, accepted, then downloaded by a detached task that reports to the
// requesting phone and mirrors itself to the window.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "civitai/client.hpp"
#include "image/downloads_glue.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/handlers/image_assets/install_frames.hpp"
#include "network/bridge/router.hpp"
#include "operations/catalog.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::network::bridge::handlers::civitai {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::civitai";
inline constexpr std::uint32_t kSearchLimit = operations::catalog::kSearchLimit;

using quorva::civitai::client::CivitaiError;
using image_assets::AssetKind;

// "civitai_search" → "civitai_search_reply" with "hits", or "civitai_search_error".
boost::asio::awaitable<framing::Result<>> handle_civitai_search(router::Request request);
// "civitai_version_by_hash" → "civitai_version_by_hash_reply" with "version" (null for an unknown digest), or
// "civitai_version_by_hash_error".
boost::asio::awaitable<framing::Result<>> handle_civitai_version_by_hash(router::Request request);

// The reason code a phone receives for a catalog failure: "network", "invalid_input", "not_found",
// "unauthorized" or "rate_limited"; for a refused install, "not_found" when the version lists no such file
// and "invalid_input" when its type does not fit. A failed download names its cause in the same words:
// "unauthorized" for a file behind a sign-in or early access, "not_found", "io" for the disk, "network" for
// the transfer (a wrong digest, a lost or expired link), "invalid_input" only for a file record this app
// will not fetch.
std::string_view civitai_reason(CivitaiError kind);
std::string_view catalog_reason(const operations::catalog::Error& error);

// Queues {"type": `frame_type`, "request_id", "reason"} with the kind's reason, waiting for room.
boost::asio::awaitable<framing::Result<>> bridge_civitai_error(framing::OutboundSender outbound,
                                                               std::string frame_type, std::string request_id,
                                                               CivitaiError kind);
boost::asio::awaitable<framing::Result<>> bridge_civitai_error(framing::OutboundSender outbound,
                                                               std::string frame_type, std::string request_id,
                                                               const operations::catalog::Error& error);

// ---- installs ----

// The catalog id under `key`: a JSON integer from 0 to the largest unsigned 64-bit value, nothing else (no
// text, no fraction, no exponent, no negative).
std::optional<std::uint64_t> catalog_id(const nlohmann::json& frame, std::string_view key);

// "install_civitai_model" (image model) and "install_civitai_lora" (LoRA): checks the request against the
// catalog, answers "accepted" and starts the download; it does not wait for the download.
boost::asio::awaitable<framing::Result<>> handle_install_civitai_asset(router::Request request, AssetKind kind);
boost::asio::awaitable<framing::Result<>> handle_install_civitai_model(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_install_civitai_lora(router::Request request);

// What the download task owns: where to report, and the checked install with the catalog's context.
struct InstallTask {
  framing::OutboundSender outbound;
  // The window's events of the queue row the install starts; none: no window events.
  downloads::types::JobEventCallback row_events;
  std::string request_id;
  AssetKind kind = AssetKind::image_model;
  operations::catalog::PreparedInstall install;
  operations::catalog::Context catalog;
};

// The detached download, a queue row the phone follows: progress frames offered without waiting, then the
// done or failed frame. The row tells the window. Every outcome is reported, none returned.
boost::asio::awaitable<void> run_bridge_civitai_download(InstallTask task);

}  // namespace quorva::network::bridge::handlers::civitai
