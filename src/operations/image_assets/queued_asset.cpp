/*
 * Ties a download job to its row in the queue: a live row is found by the job's id and address,
 * its events are followed to the end, and that end becomes an asset id or a DirectError.
 * install_as_row first tries follow_queued_asset and queues a row only when there was none to
 * follow. Both paths share staged for progress and ended_as for the result, so a phone gets the
 * same answers from a joined row as from its own. take_up_for_window only takes the row up and
 * leaves the following to its caller.
 */
#include "operations/image_assets/queued_asset.hpp"

#include "operations/queued_rows.hpp"

namespace quorva::operations::image_assets {
namespace asio = boost::asio;
namespace types = downloads::types;
using image::downloads_glue::DirectError;
using Result = std::expected<std::string, DirectError>;

namespace {

// The phone's frames name a stage: once every byte is in, the row is verifying the file.
queued_rows::FollowProgress staged(const downloads::job::DownloadJob& job, const types::JobEventCallback& on_progress) {
  const auto labels = job.config();
  // The callback is held by reference and the labels by value, so the returned function must not
  // outlive on_progress. Both users await follow_to_end while the callback sits in their own
  // frame.
  return [&on_progress, labels](std::uint64_t downloaded, std::uint64_t total) -> asio::awaitable<void> {
    // At 50 of 100 bytes the stage is the download label, at 100 of 100 the verify label.
    const auto stage = downloaded == total ? labels.verify_label : labels.download_label;
    if (on_progress) on_progress(types::event::Progress{downloaded, total, stage, std::nullopt});
    // Nothing is awaited here; co_return makes the lambda a coroutine, as its awaitable return
    // type requires.
    co_return;
  };
}

Result ended_as(const downloads::job::DownloadJob& job, const queued_rows::RowEnd& end) {
  if (end.completed()) return Result(job.target_path().stem().string());
  // A row that a failure paused (to wait for a Resume) ended in that failure, not in a stop.
  const bool stopped = end.state == types::JobState::Cancelled || (end.state == types::JobState::Paused && !end.failure);
  if (stopped) return Result(std::unexpect, DirectError(image::ImageBackendError(image::ImageBackendError::Kind::Cancelled)));
  // The row's failure as the download error it was, so each door words it as its own download's: a failure on
  // this computer (its disk, its folders, something standing at the part file's path) stays this computer's.
  if (!end.failure)
    return Result(std::unexpect, DirectError(types::DownloadError::Network("the queued download ended unfinished")));
  const auto& failure = *end.failure;
  // Kind, class, retry delay and cause are carried over from the row; only the message is a fixed
  // text.
  auto error = types::DownloadError::OfKind(failure.kind, "the queued download failed");
  error.classify(failure.cls, failure.retry_after_secs).with_cause(failure.cause);
  return Result(std::unexpect, DirectError(std::move(error)));
}

}  // namespace

asio::awaitable<std::optional<Result>> follow_queued_asset(std::optional<downloads::queue::QueueHandle> queue,
                                                           const downloads::job::DownloadJob& job,
                                                           config::DesktopSettings settings,
                                                           types::JobEventCallback on_progress) {
  // None means there was nothing to follow. A row that failed or was cancelled gives a filled
  // optional holding an error, and install_as_row relies on that difference.
  if (!queue) co_return std::nullopt;
  // The job is held by reference and read again after the row has ended, so the caller must keep
  // it alive until then.
  std::string id(job.id());
  std::string url(job.url());
  auto row = co_await queued_rows::take_up(*queue, std::move(id), std::move(settings), queued_rows::Door::phone,
                                           std::move(url));
  if (row.kind != queued_rows::TakenRow::Kind::following) co_return std::nullopt;
  const auto end = co_await queued_rows::follow_to_end(std::move(row.events), staged(job, on_progress));
  co_return ended_as(job, end);
}

asio::awaitable<queued_rows::TakenRow> take_up_for_window(std::optional<downloads::queue::QueueHandle> queue,
                                                          const downloads::job::DownloadJob& job,
                                                          config::DesktopSettings settings) {
  if (!queue) co_return queued_rows::TakenRow{};
  std::string id(job.id());
  std::string url(job.url());
  co_return co_await queued_rows::take_up(*queue, std::move(id), std::move(settings), queued_rows::Door::window,
                                          std::move(url));
}

asio::awaitable<Result> install_as_row(downloads::queue::QueueHandle queue, const downloads::job::DownloadJob& job,
                                       config::DesktopSettings settings, EnqueueRow enqueue,
                                       types::JobEventCallback on_progress) {
  // on_progress is copied, since a row of its own needs it again below.
  auto followed = co_await follow_queued_asset(queue, job, std::move(settings), on_progress);
  // However the joined row ended, that is the answer; a failed or cancelled one is not followed by
  // a second row.
  if (followed) co_return std::move(*followed);
  // Made before the row is queued, so the callback goes in with the row and its first events are
  // not missed.
  auto follower = queued_rows::make_follower();
  auto queued = co_await enqueue(std::move(follower.callback));
  if (!queued) co_return Result(std::unexpect, DirectError(std::move(queued.error())));
  const auto end = co_await queued_rows::follow_to_end(std::move(follower.events), staged(job, on_progress));
  co_return ended_as(job, end);
}

}  // namespace quorva::operations::image_assets
