#include "network/bridge/router.hpp"

#include <array>

#include "diagnostics/log.hpp"

namespace quorva::network::bridge::router {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::router";

// Handlers join as their modules are built; until then a type reads as unknown.
constexpr std::array kTable = {
    Route{"device_info", nullptr},
    Route{"pair_confirm", nullptr},
    Route{"pair_abort", nullptr},
    Route{"list_models", nullptr},
    Route{"list_curated_llm_models", nullptr},
    Route{"install_model", nullptr},
    Route{"set_active_model", nullptr},
    Route{"delete_model", nullptr},
    Route{"compose_image_prompt", nullptr},
    Route{"image_capabilities", nullptr},
    Route{"image_runner_status", nullptr},
    Route{"install_image_runner", nullptr},
    Route{"photomaker_status", nullptr},
    Route{"install_photomaker_v1", nullptr},
    Route{"uninstall_photomaker_v1", nullptr},
    Route{"flux_companion_status", nullptr},
    Route{"install_flux_companions", nullptr},
    Route{"cancel_install_flux_companions", nullptr},
    Route{"list_image_models", nullptr},
    Route{"list_curated_image_models", nullptr},
    Route{"set_active_image_model", nullptr},
    Route{"list_loras", nullptr},
    Route{"list_image_loras", nullptr},  // alias of "list_loras"
    Route{"set_active_loras", nullptr},
    Route{"install_image_model", nullptr},
    Route{"install_lora", nullptr},
    Route{"install_image_lora", nullptr},  // alias of "install_lora"
    Route{"delete_image_model", nullptr},
    Route{"delete_lora", nullptr},
    Route{"civitai_search", nullptr},
    Route{"civitai_version_by_hash", nullptr},
    Route{"install_civitai_model", nullptr},
    Route{"install_civitai_lora", nullptr},
    Route{"generate_image", nullptr},
    Route{"image_generate", nullptr},  // alias of "generate_image"
    Route{"image_job_status", nullptr},
    Route{"cancel_image_generation", nullptr},
    Route{"tokenize", nullptr},
    Route{"cancel", nullptr},
    Route{"ctx_length_set", nullptr},
    Route{"generate", nullptr},
    Route{"generate_raw", nullptr},
    Route{"resume_generate", nullptr},
    Route{"director_settings_get", nullptr},
    Route{"director_settings_set", nullptr},
};

}  // namespace

std::span<const Route> dispatch_table() {
  return kTable;
}

boost::asio::awaitable<framing::Result<>> dispatch_frame(std::string_view bytes,
                                                         const BridgeRuntimeContext& context,
                                                         const SessionCancelFlags& cancel_flags,
                                                         const framing::OutboundSender& outbound,
                                                         const std::optional<std::string>& device_id) {
  co_return co_await dispatch_frame_with(kTable, bytes, context, cancel_flags, outbound, device_id);
}

boost::asio::awaitable<framing::Result<>> dispatch_frame_with(std::span<const Route> table,
                                                              std::string_view bytes,
                                                              const BridgeRuntimeContext& context,
                                                              const SessionCancelFlags& cancel_flags,
                                                              const framing::OutboundSender& outbound,
                                                              const std::optional<std::string>& device_id) {
  auto frame = framing::parse_frame_json(bytes);
  if (!frame) co_return std::unexpected(frame.error());
  auto header = framing::EnvelopeHeader::read(*frame);
  if (!header) co_return std::unexpected(header.error());
  log::info(kTarget, "bridge: frame received",
            {{"ty", header->type}, {"rid", header->request_id ? *header->request_id : std::string("-")}});

  Handler handler = nullptr;
  for (const Route& route : table) {
    if (route.type == header->type) {
      handler = route.handler;
      break;
    }
  }
  if (!handler) {
    log::info(kTarget, "bridge: ignoring unknown frame type", {{"ty", header->type}});
    co_return framing::Result<>{};
  }
  co_return co_await handler(Request{*frame, header->request_id, context, cancel_flags, outbound, device_id});
}

}  // namespace quorva::network::bridge::router
