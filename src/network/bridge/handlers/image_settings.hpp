#pragma once
// The phones' image settings: the warm state of the active image model, told to every connected phone.

#include <string_view>

#include "image/runner/server_supervisor.hpp"
#include "runtime/cells.hpp"

namespace quorva::network::bridge::handlers::image_settings {

// Sends {"model_id", "type": "image_model_warm_changed", "warm", "warm_state"} to every connected phone;
// with none connected the message is dropped.
void broadcast_image_warm_changed(const runtime::PeerBroadcast& peers, std::string_view model_id,
                                  image::runner::server_supervisor::ImageWarmState state);

}  // namespace quorva::network::bridge::handlers::image_settings
