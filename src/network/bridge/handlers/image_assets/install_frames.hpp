#pragma once
// The frames and window events of a phone's direct install of an image model or a LoRA, shared by the hub
// and the catalog installs: the kind decides the names.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "network/bridge/framing.hpp"

namespace quorva::network::bridge::handlers::image_assets {

enum class AssetKind { image_model = 1, lora = 2 };

// "install_image_model_<suffix>" or "install_lora_<suffix>".
std::string install_frame_type(AssetKind kind, std::string_view suffix);
// "image_model_install:<suffix>" or "image_lora_install:<suffix>".
std::string install_event_name(AssetKind kind, std::string_view suffix);

// Queues {"type": "install_…_failed", "request_id", "reason"}, waiting for room.
boost::asio::awaitable<framing::Result<>> bridge_image_install_failed(framing::OutboundSender outbound,
                                                                      std::string request_id,
                                                                      std::string reason, AssetKind kind);

}  // namespace quorva::network::bridge::handlers::image_assets
