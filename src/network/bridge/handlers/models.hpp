#pragma once
// Requests about the desktop's language models: the list, the curated list, installs, activation and
// removal; and the engine services the chat handlers share (the status publisher, the re-warm of an unloaded
// engine).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "llm/engine/status.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::models {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::models";
// A switch that began less than this long ago refuses another restart.
inline constexpr std::int64_t kSwapStampWindowMs = 10'000;
inline constexpr std::size_t kMaxModelIdBytes = 512;

// Adds this area's 5 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

boost::asio::awaitable<framing::Result<>> handle_list_models(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_list_curated_llm_models(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_set_active_model(router::Request request);

// Publishes an engine status to the window and the phones; nothing while the window's handle is not set.
boost::asio::awaitable<void> set_renderer_engine_status(const BridgeRuntimeContext& context,
                                                        llm::engine::status::EngineStatus status);

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_unix_ms();

enum class RewarmOutcome { not_needed, engine_ready, failed, busy };

// Restarts an engine that was unloaded on request, on the model's file. Only one caller clears the unloaded
// flag; a caller that finds the switch lock held gets busy without waiting.
boost::asio::awaitable<RewarmOutcome> rewarm_unloaded_for_inference(const BridgeRuntimeContext& context,
                                                                    std::string model_id);

// ---- the swap stamp ----

struct StampClaim {
  bool claimed = false;
  std::int64_t ago_ms = 0;  // since the stamp found, when refused
};

// Checks and stores the stamp in one exchange: refused while another stamp is younger than
// kSwapStampWindowMs (one in the future included), else `now` is stored.
StampClaim claim_swap_stamp(std::atomic<std::uint64_t>& stamp, std::int64_t now_ms);
// Clears the stamp only when it is still the one claimed at `claimed_ms`.
void release_swap_stamp(std::atomic<std::uint64_t>& stamp, std::int64_t claimed_ms);

// 1 to 512 bytes of UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F).
bool valid_model_id(std::string_view id);

}  // namespace quorva::network::bridge::handlers::models
