#pragma once
// The PhotoMaker v1 weights: their status for the active image model, their install with progress, and
// their removal.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "image/image_backend_error.hpp"
#include "image/photomaker.hpp"
#include "operations/image_assets/context.hpp"

namespace quorva::operations::image_assets {

struct PhotoMakerStatus {
  bool installed = false;
  bool supported = false;           // face anchoring is available for the active model
  bool active_family_sdxl = false;  // the active model is an SDXL model

  friend bool operator==(const PhotoMakerStatus&, const PhotoMakerStatus&) = default;
};

// Where the active image model's id is read. The window's status asks the state's cell; a phone's status,
// and the window's status after an install or removal, the settings.
enum class ActiveModelFrom { state_cell, settings };

struct PhotoMakerStatusRequest {
  ActiveModelFrom active = ActiveModelFrom::settings;
  std::optional<bool> installed;  // none: looked up on disk
};

boost::asio::awaitable<PhotoMakerStatus> photomaker_status(const Context& context, PhotoMakerStatusRequest request);

// The blocking part: the status for `active` (the only installed model when none).
PhotoMakerStatus photomaker_status_for(const config::DownloadPaths& paths, const std::optional<std::string>& active,
                                       bool installed);

// Whether the weights file is in place (on the blocking pool).
boost::asio::awaitable<bool> photomaker_weights_installed();

enum class PhotoMakerInstalled {
  already_present,  // nothing ran: the window's install found the weights in place
  installed,
};

struct PhotoMakerInstall {
  // The window's install stops at once when the weights are there (its page hears "done" without an
  // install); a phone's runs the installer, which then reports "verifying" 1 of 1.
  bool stop_when_present = false;
  image::photomaker::ProgressCallback on_progress;
};

// Without a weights hub (a build that has none) weights already in place still count as installed; missing
// ones are the network error.
boost::asio::awaitable<std::expected<PhotoMakerInstalled, image::ImageBackendError>> install_photomaker(
    const Context& context, PhotoMakerInstall request);

struct PhotoMakerRemoval {
  bool installed = false;                        // whether the weights file is there after the attempt
  std::optional<image::ImageBackendError> error;  // the removal failed (the file stayed)
};

// A missing file is no failure.
boost::asio::awaitable<PhotoMakerRemoval> uninstall_photomaker(const Context& context);

}  // namespace quorva::operations::image_assets
