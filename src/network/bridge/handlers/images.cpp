/*
 * Binds the request names of the image area to handlers that live in four neighbouring namespaces:
 * settings, assets, Flux companions and Civitai. It is a single run of registrations without state
 * of its own: 23 handlers under their main names and two aliases. A request for generating an
 * image is not among them.
 */
#include "network/bridge/handlers/images.hpp"

#include "network/bridge/handlers/civitai.hpp"
#include "network/bridge/handlers/flux_companions.hpp"
#include "network/bridge/handlers/image_assets.hpp"
#include "network/bridge/handlers/image_assets/photomaker_frames.hpp"
#include "network/bridge/handlers/image_assets/runner_frames.hpp"
#include "network/bridge/handlers/image_settings.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::images {

void add_routes(router::RouteList& routes) {
  routes.add("compose_image_prompt", image_settings::handle_compose_image_prompt);
  routes.add("image_capabilities", image_settings::handle_image_capabilities);
  routes.add("image_runner_status", image_assets::handle_image_runner_status);
  routes.add("install_image_runner", image_assets::handle_install_image_runner);
  routes.add("photomaker_status", image_assets::handle_photomaker_status);
  routes.add("install_photomaker_v1", image_assets::handle_install_photomaker_v1);
  routes.add("uninstall_photomaker_v1", image_assets::handle_uninstall_photomaker_v1);
  routes.add("flux_companion_status", flux_companions::handle_flux_companion_status);
  routes.add("install_flux_companions", flux_companions::handle_install_flux_companions);
  routes.add("cancel_install_flux_companions", flux_companions::handle_cancel_install_flux_companions);
  routes.add("list_image_models", image_settings::handle_list_image_models);
  routes.add("list_curated_image_models", image_settings::handle_list_curated_image_models);
  // This handler and the one for "set_active_loras" below change stored settings and announce the
  // result once their reply is queued.
  routes.add("set_active_image_model", image_settings::handle_set_active_image_model);
  routes.add("list_loras", image_settings::handle_list_loras);
  // The alias leads to the same handler, whose reply type is fixed, so a phone that asks with
  // "list_image_loras" is answered with "list_loras_reply".
  routes.alias("list_image_loras", "list_loras");
  routes.add("set_active_loras", image_settings::handle_set_active_loras);
  routes.add("install_image_model", &image_assets::handle_install_image_model);
  routes.add("install_lora", &image_assets::handle_install_lora);
  // The new name comes first and the existing one second. The route it refers to is added on the
  // line before.
  routes.alias("install_image_lora", "install_lora");
  routes.add("delete_image_model", &image_assets::handle_delete_image_model);
  routes.add("delete_lora", &image_assets::handle_delete_lora);
  routes.add("civitai_search", civitai::handle_civitai_search);
  routes.add("civitai_version_by_hash", civitai::handle_civitai_version_by_hash);
  routes.add("install_civitai_model", civitai::handle_install_civitai_model);
  routes.add("install_civitai_lora", civitai::handle_install_civitai_lora);
}

}  // namespace quorva::network::bridge::handlers::images
