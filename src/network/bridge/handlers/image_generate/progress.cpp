/*
 * Turns each progress event of the image generator into one JSON frame that goes two ways: to the
 * phone's outbound queue and, through a detached coroutine, onto the job's record. The callback
 * keeps its target by value, and the shared first-sent flag ties the calls of one job together.
 */
#include "network/bridge/handlers/image_generate/progress.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_generate {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Everything is taken by value because the detached coroutine can outlive the callback's call. A
// job already erased from the map is left alone.
asio::awaitable<void> record_progress(runtime::SharedMutex<job_records::BridgeImageJobs> jobs,
                                      job_records::ImageJobKey key, json frame) {
  auto map = co_await jobs->lock();
  auto it = map->find(key);
  if (it == map->end()) co_return;
  // An event that arrives after the job has ended leaves its state as it is, but still renews the
  // touch time.
  if (auto* running = std::get_if<job_records::BridgeImageJobRunning>(&it->second.state))
    running->progress = std::move(frame);
  it->second.last_touched = std::chrono::steady_clock::now();
}

}  // namespace

json progress_frame(const std::string& job_id, const image::state::ImageGenerationProgress& progress,
                    std::optional<std::uint32_t> queue_depth) {
  json payload = {{"stage", progress.stage},
                  {"step", or_null(progress.step)},
                  {"total_steps", or_null(progress.total_steps)},
                  {"percent", progress.percent ? json(static_cast<unsigned>(*progress.percent)) : json(nullptr)}};
  // The key is left out altogether when there is no depth, whereas an unknown step or percent is
  // sent as null.
  if (queue_depth) payload["queue_depth"] = *queue_depth;
  return reply::ok(job_id, "image_generate_progress", std::move(payload));
}

image::runner::ProgressCallback make_progress_callback(ProgressTarget target) {
  return [target = std::move(target)](const image::state::ImageGenerationProgress& progress) {
    // Swapped, not loaded then stored: only one call of a job ever carries the depth, even across threads
    // and even when that frame is dropped.
    const bool first = !target.first_sent->exchange(true);
    auto frame = progress_frame(target.key.job_id, progress,
                                first ? std::optional<std::uint32_t>(target.queue_depth) : std::nullopt);
    // The frame is copied into the record update before the offer, so the record gets it even if
    // the queue drops it.
    if (target.jobs && target.executor)
      asio::co_spawn(target.executor, record_progress(target.jobs, target.key, frame), asio::detached);
    (void)framing::offer_json(target.outbound, frame);
  };
}

}  // namespace quorva::network::bridge::handlers::image_generate
