#pragma once
// A phone's install of an image model, a LoRA or a catalog file that the window's download queue already
// fetches follows that row instead of fetching the file a second time: a paused row goes on from its bytes
// (its source's switch permitting), a waiting or running one is followed to its end. The window's row keeps
// telling the window and finishing the file as its own; the phone hears whole-percent progress and the end.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "image/downloads_glue.hpp"

namespace quorva::operations::image_assets {

// None when no live row fetches `job`'s file (the same id and address): the phone's own download runs.
// Otherwise how the row ended: the installed asset's id (its file's stem), the row's failure as a download
// error of its class and cause (also when the failure paused the row), or Cancelled for a row cancelled or
// paused again by the user.
boost::asio::awaitable<std::optional<std::expected<std::string, image::downloads_glue::DirectError>>>
follow_queued_asset(std::optional<downloads::queue::QueueHandle> queue, const downloads::job::DownloadJob& job,
                    config::DesktopSettings settings, downloads::types::JobEventCallback on_progress);

}  // namespace quorva::operations::image_assets
