#pragma once
// The generator's progress as "image_generate_progress" frames: offered to the phone's queue without
// waiting (dropped when it is full or closed) and recorded on the job by a detached task, so the generator
// never waits for a phone or a lock.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "image/runner.hpp"
#include "network/bridge/framing.hpp"
#include "network/job_records.hpp"
#include "runtime/cells.hpp"

namespace quorva::network::bridge::handlers::image_generate {

struct ProgressTarget {
  job_records::ImageJobKey key;  // the job; its id is the frames' "request_id"
  runtime::SharedMutex<job_records::BridgeImageJobs> jobs;
  framing::OutboundSender outbound;
  std::uint32_t queue_depth = 0;                     // carried by the first frame only
  std::shared_ptr<std::atomic<bool>> first_sent;     // raised by the first call, whether or not it was queued
  boost::asio::any_io_executor executor;             // where the record updates run
};

// The frame one progress event becomes ("queue_depth" only when `with_queue_depth`).
nlohmann::json progress_frame(const std::string& job_id, const image::state::ImageGenerationProgress& progress,
                              std::optional<std::uint32_t> queue_depth);

image::runner::ProgressCallback make_progress_callback(ProgressTarget target);

}  // namespace quorva::network::bridge::handlers::image_generate
