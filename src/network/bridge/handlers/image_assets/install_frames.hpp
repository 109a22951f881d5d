#pragma once
// The frames and window events of a phone's direct install of an image model or a LoRA, shared by the hub
// and the catalog installs: the kind decides the names.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/types.hpp"
#include "image/events.hpp"
#include "network/bridge/framing.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/event_spec.hpp"

namespace quorva::network::bridge::handlers::image_assets {

enum class AssetKind { image_model = 1, lora = 2 };

// "install_image_model_<suffix>" or "install_lora_<suffix>".
std::string install_frame_type(AssetKind kind, std::string_view suffix);
// The window event of one step of the kind's install.
const runtime::EventSpec& install_event(AssetKind kind, image::events::InstallStep step);

// Queues {"type": "install_…_failed", "request_id", "reason"}, waiting for room.
boost::asio::awaitable<framing::Result<>> bridge_image_install_failed(framing::OutboundSender outbound,
                                                                      std::string request_id,
                                                                      std::string reason, AssetKind kind);

// A phone's install: each report goes to the window (when a handle is given) as `LocalInstallProgress`
// under `event_name` ("model_install:progress", "image_model_install:progress" or
// "image_lora_install:progress"), and to the phone as an "install_lora_progress" (LoRA) or
// "install_image_model_progress" frame through `try_send`, which must not wait (false: the frame is dropped).
struct BridgeProgress {
  std::shared_ptr<runtime::AppHandle> window;
  std::string event_name;
  std::optional<std::string> request_id;
  std::string job_id;
  bool is_lora = false;
  std::function<bool(std::string frame)> try_send;
  // The window row's name, sent with each progress event (a catalog install's).
  std::optional<std::string> row_name = std::nullopt;
};
downloads::types::JobEventCallback bridge_progress(BridgeProgress target);

}  // namespace quorva::network::bridge::handlers::image_assets
