/*
 * Connects the image job request names to their handlers: starting a job, asking for its status
 * and cancelling it. "image_generate" is a second name for "generate_image", registered after it.
 */
#include "network/bridge/handlers/image_generation.hpp"

#include "network/bridge/handlers/image_generate.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::image_generation {

void add_routes(router::RouteList& routes) {
  routes.add("generate_image", image_generate::handle_generate_image);
  routes.alias("image_generate", "generate_image");
  routes.add("image_job_status", image_generate::handle_image_job_status);
  routes.add("cancel_image_generation", image_generate::handle_cancel_image_generation);
}

}  // namespace quorva::network::bridge::handlers::image_generation
