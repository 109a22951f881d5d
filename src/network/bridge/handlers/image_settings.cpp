#include "network/bridge/handlers/image_settings.hpp"

#include <nlohmann/json.hpp>

namespace quorva::network::bridge::handlers::image_settings {

void broadcast_image_warm_changed(const runtime::PeerBroadcast& peers, std::string_view model_id,
                                  image::runner::server_supervisor::ImageWarmState state) {
  using image::runner::server_supervisor::ImageWarmState;
  nlohmann::json message = nlohmann::json::object();  // keys in ascending order
  message["model_id"] = std::string(model_id);
  message["type"] = "image_model_warm_changed";
  message["warm"] = state == ImageWarmState::warm;
  message["warm_state"] = std::string(to_string(state));
  (void)peers.send(std::move(message));
}

}  // namespace quorva::network::bridge::handlers::image_settings
