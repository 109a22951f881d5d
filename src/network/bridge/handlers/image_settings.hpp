#pragma once
// The phones' image settings: what the image side can do, the installed models and LoRAs, the curated list,
// the active image model (warmed in the resident image server and announced to every phone and the window)
// and the active LoRAs; and the image prompt a phone has the desktop's language model write.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::router {
struct Request;
}

namespace quorva::network::bridge::handlers::image_settings {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::image_settings";
// The short target: the records above carry it as their "target" field, the others use it as theirs.
inline constexpr std::string_view kShortTarget = "bridge.image";

// The active image model: the context's cell, filled from the live settings when still empty.
boost::asio::awaitable<std::optional<std::string>> bridge_active_image_model_id(const BridgeRuntimeContext& context);

// Warms `model_id` in the resident image server through the application state's warm routine: the phones
// hear "warming" then "warm" or "idle", the window (with `with_window` and a handle set) its progress.
// `activation_epoch`: the resident server's epoch read before the activation was saved, so a clear saved
// after it keeps this warm from loading anything. Never fails; without a state handle nothing happens.
boost::asio::awaitable<void> warm_active_image_and_broadcast(BridgeRuntimeContext context, std::string model_id,
                                                             std::optional<std::string> running_llm_path,
                                                             bool with_window = true,
                                                             std::optional<std::uint64_t> activation_epoch = {});

// True once no image job holds the language model stopped; false when one still does after the context's
// compose_swap_wait.
boost::asio::awaitable<bool> wait_for_llm_swap_to_finish(const BridgeRuntimeContext& context);

boost::asio::awaitable<framing::Result<>> handle_image_capabilities(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_list_image_models(router::Request request);
// Also "list_image_loras".
boost::asio::awaitable<framing::Result<>> handle_list_loras(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_list_curated_image_models(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_set_active_loras(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_set_active_image_model(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_compose_image_prompt(router::Request request);

}  // namespace quorva::network::bridge::handlers::image_settings
