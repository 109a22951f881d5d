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

boost::asio::awaitable<framing::Result<>> handle_generate_image(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_image_job_status(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_cancel_image_generation(router::Request request);

}  // namespace quorva::network::bridge::handlers::image_generate
