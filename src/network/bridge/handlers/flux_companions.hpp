#pragma once
// The phones' Flux companion requests: the status of the three companion files, an install of the missing
// ones that only the asking phone hears about (accepted, progress, then done or failed), and its cancel.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "image/flux_companions.hpp"
#include "image/flux_companions/installer.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "operations/flux_companions.hpp"

namespace quorva::network::bridge::handlers::flux_companions {

inline constexpr std::string_view kTarget = "bridge.flux_companions";
// Longest install id a cancel looks up.
inline constexpr std::size_t kMaxInstallIdBytes = operations::flux_companions::kMaxInstallIdBytes;

// One install's progress frames: its tally and where they go.
struct FluxInstallProgress : operations::flux_companions::Tally {
  std::string request_id;
  std::string install_id;
  framing::OutboundSender outbound;
};

// Offers one "install_flux_companions_progress" frame to the phone without waiting; a full or closed queue
// drops it. A slot's nominal size joins the completed bytes when the next slot first reports.
void report_flux_install_progress(FluxInstallProgress& progress, image::flux_companions::FluxCompanion slot,
                                  std::uint64_t downloaded, std::uint64_t total);

// {"type": "install_flux_companions_failed", "request_id", "install_id", "reason", "slot"?, "hint"?}.
// No installer measures free space, so "free_bytes" never appears.
nlohmann::json failed_frame(const std::string& request_id, const std::string& install_id,
                            const image::flux_companions::installer::CompanionInstallError& error);

// "flux_companion_status" → "flux_companion_status_reply" with the five status fields.
boost::asio::awaitable<framing::Result<>> handle_flux_companion_status(router::Request request);
// "install_flux_companions": MalformedJson without a request id; otherwise the accepted frame, then the
// install as a detached task.
boost::asio::awaitable<framing::Result<>> handle_install_flux_companions(router::Request request);
// "cancel_install_flux_companions": raises the install's flag; never answers.
boost::asio::awaitable<framing::Result<>> handle_cancel_install_flux_companions(router::Request request);

// The install task: runs the install with its registered cancel flag and sends the progress, then the done
// or failed frame.
boost::asio::awaitable<void> run_bridge_flux_companions_install(framing::OutboundSender outbound,
                                                                std::string request_id,
                                                                operations::flux_companions::Started started,
                                                                operations::flux_companions::Context context);

}  // namespace quorva::network::bridge::handlers::flux_companions
