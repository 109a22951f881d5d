#include "network/bridge/handlers/image_assets/install_frames.hpp"

#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_assets {

std::string install_frame_type(AssetKind kind, std::string_view suffix) {
  std::string type = kind == AssetKind::lora ? "install_lora_" : "install_image_model_";
  type += suffix;
  return type;
}

std::string install_event_name(AssetKind kind, std::string_view suffix) {
  std::string name = kind == AssetKind::lora ? "image_lora_install:" : "image_model_install:";
  name += suffix;
  return name;
}

boost::asio::awaitable<framing::Result<>> bridge_image_install_failed(framing::OutboundSender outbound,
                                                                      std::string request_id,
                                                                      std::string reason, AssetKind kind) {
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::err_reason(std::optional<std::string>(std::move(request_id)), install_frame_type(kind, "failed"),
                        reason));
}

}  // namespace quorva::network::bridge::handlers::image_assets
