#pragma once
// A phone's install of an image model, a LoRA or a catalog file is a row of the window's download queue: it
// follows the row that already fetches its file, or starts one of its own, and hears whole-percent progress
// and the row's end. A paused row goes on from its bytes (its source's switch permitting), a waiting or
// running one is followed to its end. The row tells the window and finishes the file as any row does.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "image/downloads_glue.hpp"
#include "operations/queued_rows.hpp"

namespace quorva::operations::image_assets {

// None when no live row fetches `job`'s file (the same id and address). Otherwise how the row ended: the
// installed asset's id (its file's stem), the row's failure as a download error of its class and cause (also
// when the failure paused the row), or Cancelled for a row cancelled or paused again by the user.
boost::asio::awaitable<std::optional<std::expected<std::string, image::downloads_glue::DirectError>>>
follow_queued_asset(std::optional<downloads::queue::QueueHandle> queue, const downloads::job::DownloadJob& job,
                    config::DesktopSettings settings, downloads::types::JobEventCallback on_progress);

// The window's install of `job`'s file when a live row already fetches it (the same id and address): a
// paused row goes on from its bytes unless its source is switched off, a waiting or running one runs on.
// Kind none when there is no such row and the install queues its own.
boost::asio::awaitable<queued_rows::TakenRow> take_up_for_window(std::optional<downloads::queue::QueueHandle> queue,
                                                                 const downloads::job::DownloadJob& job,
                                                                 config::DesktopSettings settings);

// Puts the install's row in the queue with `follower` among its followers (or joins the live row of the same
// file); the queue's id, or why the row could not be queued.
using EnqueueRow = std::function<boost::asio::awaitable<std::expected<std::string, image::ImageBackendError>>(
    downloads::types::JobEventCallback follower)>;

// The live row of `job`'s file followed (follow_queued_asset), else a row of its own queued through
// `enqueue` and followed from its start; how the row ended, as there.
boost::asio::awaitable<std::expected<std::string, image::downloads_glue::DirectError>> install_as_row(
    downloads::queue::QueueHandle queue, const downloads::job::DownloadJob& job, config::DesktopSettings settings,
    EnqueueRow enqueue, downloads::types::JobEventCallback on_progress);

}  // namespace quorva::operations::image_assets
