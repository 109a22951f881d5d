#pragma once
// Installing an image model or a LoRA from a file of a hub repository. Both doors accept the request the
// same way (the hub switch of the settings, the reference and the kind's extensions), answer with the asset
// id, then run the download in the background as a row of the download queue. The window hears of it through
// the row's events; a phone follows the row and hears of it through its own progress adapter and the result.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "downloads/types.hpp"
#include "image/downloads_glue.hpp"
#include "image/flux_companions.hpp"
#include "image/image_backend_error.hpp"
#include "operations/image_assets/context.hpp"
#include "operations/queued_rows.hpp"

namespace quorva::operations::image_assets {

// Why an install is refused before anything starts.
enum class InstallRefusal {
  hub_disabled,       // the settings turn the hub off
  invalid_reference,  // no "owner/repo:path" reference with an extension of the kind
};

struct HubInstall {
  std::string reference;  // as asked: "owner/repo:path/file.ext", white space around it allowed
  AssetKind kind = AssetKind::image_model;
};

// An accepted install: the reference as it will be fetched, the asset id it installs under, and the live
// settings it runs over (their download folders, read once at the start).
struct AcceptedInstall {
  std::string reference;
  std::string asset_id;
  AssetKind kind = AssetKind::image_model;
  config::DesktopSettings settings;
};

boost::asio::awaitable<std::expected<AcceptedInstall, InstallRefusal>> accept_hub_install(const Context& context,
                                                                                         HubInstall request);

// The window's run: queued. Answers the job id, or why the job could not be built or queued; `on_event`
// then hears the job's events on the transfer thread.
boost::asio::awaitable<std::expected<std::string, image::ImageBackendError>> queue_hub_install(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback on_event);

// The window's install of a file a live row already fetches (a paused one resumed, a running one left to run;
// queued_asset.hpp, take_up_for_window); kind none when the install is to queue its own.
boost::asio::awaitable<queued_rows::TakenRow> take_up_hub_row(const Context& context, const AcceptedInstall& install);

// A phone's run without a download queue (a context built without the state): direct, `on_progress` hearing
// the engine's reports. Answers the installed asset's id.
boost::asio::awaitable<std::expected<std::string, image::downloads_glue::DirectError>> run_hub_install(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback on_progress);

// A phone's run: a row of the window's download queue (queued_asset.hpp), the one that already fetches the
// file or one of its own whose events `row_events` turns into the window's (as the window's own install's
// callback does), so Downloads lists, pauses and resumes it as any row. The phone hears whole-percent progress
// through `on_progress`. A file already at its target is not fetched again. Answers the installed asset's id.
boost::asio::awaitable<std::expected<std::string, image::downloads_glue::DirectError>> install_hub_row(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback row_events,
    downloads::types::JobEventCallback on_progress);

// After an image model went in: the Flux companion status when that model is a bare Flux diffusion model,
// else none (a listing that fails counts as no such model).
boost::asio::awaitable<std::optional<image::flux_companions::FluxCompanionStatus>> companions_after_install(
    config::DownloadPaths paths, std::string asset_id);

}  // namespace quorva::operations::image_assets
