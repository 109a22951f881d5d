/*
 * Gives a phone's direct install its frame names, window events and progress reports, with the
 * asset kind picking the LoRA or the image model wording. A job's reports pass through one
 * callback that first emits to the window and then offers a frame to the phone, each leg skipped
 * when its target is absent. A failure is instead queued with a wait, so a full queue delays it
 * where a progress frame may be dropped.
 */
#include "network/bridge/handlers/image_assets/install_frames.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::image_assets {

// A kind other than lora takes the image model prefix: lora with "failed" gives
// "install_lora_failed".
std::string install_frame_type(AssetKind kind, std::string_view suffix) {
  std::string type = kind == AssetKind::lora ? "install_lora_" : "install_image_model_";
  type += suffix;
  return type;
}

const runtime::EventSpec& install_event(AssetKind kind, image::events::InstallStep step) {
  return image::events::asset_install(kind == AssetKind::lora, step);
}

boost::asio::awaitable<framing::Result<>> bridge_image_install_failed(framing::OutboundSender outbound,
                                                                      std::string request_id,
                                                                      std::string reason, AssetKind kind) {
  co_return co_await framing::push_json(
      std::move(outbound),
      reply::err_reason(std::optional<std::string>(std::move(request_id)), install_frame_type(kind, "failed"),
                        reason));
}

downloads::types::JobEventCallback bridge_progress(BridgeProgress target) {
  return [target = std::move(target)](downloads::types::JobEvent event) {
    // Job events other than Progress are ignored, so the end of a job must be reported by whoever
    // runs it.
    const auto* p = std::get_if<downloads::types::event::Progress>(&event);
    if (p == nullptr) return;
    if (target.window) {
      framing::LocalInstallProgress payload{target.job_id, p->downloaded, p->total, std::string(p->stage),
                                            target.row_name};
      (void)target.window->emit(target.event_name, payload.to_json().dump());
    }
    if (!target.try_send) return;
    nlohmann::json body = {{"id", target.job_id}, {"downloaded", p->downloaded}, {"total", p->total},
                           {"stage", std::string(p->stage)}};
    auto frame = reply::ok(
        target.request_id, target.is_lora ? "install_lora_progress" : "install_image_model_progress", std::move(body));
    (void)target.try_send(frame.dump());
  };
}

}  // namespace quorva::network::bridge::handlers::image_assets
