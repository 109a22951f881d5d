#pragma once
// Stepping the language model aside for an image job and bringing it back afterwards. Both hold the
// engine's switch lock while they stop or start the server, so no model switch interleaves, and both act
// only on what they find in the child slot under its lock.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::handlers::image_assets {

// Stops the running llama-server and clears the running path; the path it served, or none when no server
// ran (nothing is stopped then).
boost::asio::awaitable<std::optional<std::string>> suspend_llm_for_image(const BridgeRuntimeContext& context);

// Starts llama-server again on `suspended_path` unless: no path was suspended, the file is gone, a server
// is in the slot already, or the user unloaded the language model meanwhile. Never waits for readiness; a
// failed start is only logged.
boost::asio::awaitable<void> resume_llm_after_image(const BridgeRuntimeContext& context,
                                                    std::optional<std::string> suspended_path);

}  // namespace quorva::network::bridge::handlers::image_assets
