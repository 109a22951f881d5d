#pragma once
// The phones' image jobs: "generate_image" (alias "image_generate") answers with a job id and runs the job
// in a task of its own; "image_job_status" follows or re-delivers a job; "cancel_image_generation" stops
// one. A job is its phone's own: the records and cancel flags are keyed by (owner device, job id).

#include <boost/asio/awaitable.hpp>

#include "network/bridge/handlers/image_generate/delivery.hpp"
#include "network/bridge/handlers/image_generate/job.hpp"
#include "network/bridge/handlers/image_generate/job_store.hpp"
#include "network/bridge/handlers/image_generate/progress.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::image_generate {

// The job's parts, under the handlers' module.
using delivery::kChunkBytes;
using delivery::push_generated_image_frames;
using delivery::push_json_within;
using job::decide_swap;
using job::fail_bridge_image_generation;
using job::ImageJob;
using job::kTarget;
using job::run_bridge_image_generation;
using job::swap_reason_name;
using job::SwapDecision;
using job::SwapReason;
using job_store::Clock;
using job_store::expire_finished_image_jobs;
using job_store::Ownership;
using job_store::ownership_of;
using job_store::paired_device_ids;
using job_store::queue_depth;
using job_store::reap_orphan_image_jobs;
using progress::make_progress_callback;
using progress::progress_frame;
using progress::ProgressTarget;

boost::asio::awaitable<framing::Result<>> handle_generate_image(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_image_job_status(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_cancel_image_generation(router::Request request);

}  // namespace quorva::network::bridge::handlers::image_generate
