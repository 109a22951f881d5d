#include "network/bridge/handlers/images.hpp"

#include "network/bridge/handlers/image_settings.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::images {

// A null handler is not built yet; until it is, the router treats its type as unknown.
void add_routes(router::RouteList& routes) {
  routes.add("compose_image_prompt", image_settings::handle_compose_image_prompt);
  routes.add("image_capabilities", image_settings::handle_image_capabilities);
  routes.add("image_runner_status", nullptr);
  routes.add("install_image_runner", nullptr);
  routes.add("photomaker_status", nullptr);
  routes.add("install_photomaker_v1", nullptr);
  routes.add("uninstall_photomaker_v1", nullptr);
  routes.add("flux_companion_status", nullptr);
  routes.add("install_flux_companions", nullptr);
  routes.add("cancel_install_flux_companions", nullptr);
  routes.add("list_image_models", image_settings::handle_list_image_models);
  routes.add("list_curated_image_models", image_settings::handle_list_curated_image_models);
  routes.add("set_active_image_model", image_settings::handle_set_active_image_model);
  routes.add("list_loras", image_settings::handle_list_loras);
  routes.alias("list_image_loras", "list_loras");
  routes.add("set_active_loras", image_settings::handle_set_active_loras);
  routes.add("install_image_model", nullptr);
  routes.add("install_lora", nullptr);
  routes.alias("install_image_lora", "install_lora");
  routes.add("delete_image_model", nullptr);
  routes.add("delete_lora", nullptr);
  routes.add("civitai_search", nullptr);
  routes.add("civitai_version_by_hash", nullptr);
  routes.add("install_civitai_model", nullptr);
  routes.add("install_civitai_lora", nullptr);
}

}  // namespace quorva::network::bridge::handlers::images
