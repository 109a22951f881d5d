#pragma once
// Fetching the missing Flux companion files from the model hub, one slot after the other, each through the
// download engine and then moved to its canonical name. Callers (the window's command, the bridge) give a
// progress sink and a cancel flag, read before each slot and every 250 ms during a download.
//
// Installs run one at a time per image context: a second one waits (still reading its cancel flag), then
// looks at the disk again and fetches only what is still missing.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "image/downloads_glue.hpp"
#include "image/flux_companions.hpp"
#include "image/image_backend_error.hpp"

namespace quorva::image::flux_companions::installer {

inline constexpr std::string_view kLogTarget = "image.flux_companions";
inline constexpr std::chrono::milliseconds kCancelTick{250};
inline constexpr std::string_view kHubOffHint = "Downloads from the Hugging Face hub are turned off in Settings.";

struct CompanionInstallError {
  // HubOff: the settings switch the hub off, so nothing is fetched.
  enum class Kind : std::uint8_t { Cancelled, Network, DiskFull, InternalError, HubOff };
  Kind kind = Kind::Cancelled;
  std::optional<FluxCompanion> slot;  // none only for Cancelled
  std::string message;                // Network and InternalError
  std::uint64_t free_bytes = 0;       // DiskFull; always 0 here

  static CompanionInstallError cancelled() { return {}; }

  // "cancelled", "network", "disk_full", "internal_error"; "invalid_input" for HubOff
  std::string_view reason() const;
  // The message for Network and InternalError, the switch to turn on for HubOff; none otherwise.
  std::optional<std::string> hint() const;

  friend bool operator==(const CompanionInstallError&, const CompanionInstallError&) = default;
};

// (slot, downloaded, total); called from the installing task, never concurrently with itself.
using ProgressFn = std::function<void(FluxCompanion, std::uint64_t, std::uint64_t)>;
using CancelFlag = flux_companions::CancelFlag;

// Where the files come from and go: the live settings (the image models directory), the hub and the image
// context (the companions' repositories, the one-at-a-time lock, a test's rename).
using Context = downloads_glue::Context;
// The context for `settings` with the hub of the image side's endpoints (the weights' hub).
Context context_for(config::DesktopSettings settings, std::shared_ptr<ImageContext> image);

boost::asio::awaitable<std::expected<void, CompanionInstallError>> install_all(Context context, ProgressFn progress,
                                                                               CancelFlag cancel);
boost::asio::awaitable<std::expected<void, CompanionInstallError>> install_one(Context context, FluxCompanion slot,
                                                                               ProgressFn progress, CancelFlag cancel);
// The download of one slot and the move to its canonical name; `stop` ends the download early (cancelled).
boost::asio::awaitable<std::expected<void, CompanionInstallError>> download_one(Context context, FluxCompanion slot,
                                                                                ProgressFn progress,
                                                                                std::stop_token stop = {});

// network: Network "network"; io: DiskFull; every other kind: InternalError with the kind's token.
CompanionInstallError map_backend_error(FluxCompanion slot, const ImageBackendError& error);

}  // namespace quorva::image::flux_companions::installer
