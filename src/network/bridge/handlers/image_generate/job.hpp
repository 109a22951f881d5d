#pragma once
// One phone's image job from its turn to its end: the swap decision, the generation under the job limit,
// the language model's return, the outcome on the record and the delivery.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/vram_swap.hpp"
#include "image/state/types.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/job_records.hpp"

namespace quorva::network::bridge::handlers::image_generate::job {

inline constexpr std::string_view kTarget = "bridge.image";

enum class SwapReason { UserForceCoexist, UserForceSwap, AutoEnoughHeadroom, AutoLowVram, AutoProbeUnknown, CompanionNeverSwap };

std::string_view swap_reason_name(SwapReason reason);

struct SwapDecision {
  bool swap = false;
  SwapReason reason = SwapReason::AutoProbeUnknown;
  friend bool operator==(const SwapDecision&, const SwapDecision&) = default;
};

// Whether the language model steps aside: a model with Flux companions only under force_swap; any other
// under force_swap always, under force_coexist never, and under auto when the free VRAM is unknown or below
// the model's headroom.
SwapDecision decide_swap(config::vram_swap::VramSwapMode mode, bool companions, std::optional<std::uint64_t> free_mib,
                         std::uint64_t headroom_mib);

// What a job task holds; it owns copies of everything.
struct ImageJob {
  BridgeRuntimeContext context;
  framing::OutboundSender outbound;
  job_records::ImageJobKey key;  // the owner and the job id (the request's own id)
  image::state::ImageGenerationRequest request;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t queue_depth = 0;  // other phones' jobs ahead of it when it was accepted
};

// The job task's body: waits for image_generation_lock and holds it to the end.
boost::asio::awaitable<void> run_bridge_image_generation(ImageJob job);

// Records the job as Failed with `reason` and tells the phone ("image_generate_failed"; a failed push is
// ignored).
boost::asio::awaitable<void> fail_bridge_image_generation(std::string reason, const BridgeRuntimeContext& context,
                                                          framing::OutboundSender outbound,
                                                          job_records::ImageJobKey key);

}  // namespace quorva::network::bridge::handlers::image_generate::job
