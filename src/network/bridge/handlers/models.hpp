#pragma once
// Requests about the desktop's language models: the list, the curated list, installs, activation and
// removal; and the engine services the chat handlers share (the status publisher, the re-warm of an unloaded
// engine).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/backend_error.hpp"
#include "llm/engine/status.hpp"
#include "llm/engine/swap_stamp.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::models {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::models";
// A switch that began less than this long ago refuses another restart.
inline constexpr std::int64_t kSwapStampWindowMs = llm::engine::swap_stamp::kWindowMs;
inline constexpr std::size_t kMaxModelIdBytes = 512;

// Adds this area's 5 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

boost::asio::awaitable<framing::Result<>> handle_list_models(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_list_curated_llm_models(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_set_active_model(router::Request request);

// "delete_model": trims the id, stops a server serving the file, deletes the model with its companions and
// announces "model_removed"; answers "delete_model_ok" or "delete_model_error" ("not_found", "io"). Nothing
// without a request id.
boost::asio::awaitable<framing::Result<>> handle_delete_model(router::Request request);
boost::asio::awaitable<framing::Result<>> push_delete_model_error(const framing::OutboundSender& outbound,
                                                                  const std::optional<std::string>& request_id,
                                                                  std::string model_id, std::string_view reason);

// ---- installs from the hub ("install_model") ----

// Checks the references, refuses a target a live queue entry writes ("pull_failed"), answers
// "install_model_accepted" and starts the install, which reports progress (each new whole percent), fetches
// the named projector, records the sidecar, announces "model_added" and ends with "install_model_done" or
// "install_model_failed". The install outlives the phone: once its frames cannot be queued only they stop.
// Nothing without a request id.
boost::asio::awaitable<framing::Result<>> handle_install_model(router::Request request);

inline constexpr std::size_t kMaxModelRefBytes = 1024;
inline constexpr std::size_t kInstallProgressCapacity = 64;

// Trimmed; 1 to 1,024 bytes without a control character; "<repository id>:<file path>" split at the first
// colon, both parts valid hub names. The rejoined reference, or none.
std::optional<std::string> validate_model_ref(std::string_view input);

// ASCII letters, digits, "-", "." and "_" kept, every other character one "-", cut to 200 bytes.
std::string sanitize_install_id(std::string_view text);

// The "install_model_failed" reason of a download error.
std::string_view install_failure_code(const llm::BackendError& error);

// Whole-percent progress reporting: the percent to report for these counts, or none (a total of 0, or the
// same percent as the last one reported).
class ProgressGate {
 public:
  std::optional<std::uint64_t> due(std::uint64_t downloaded, std::uint64_t total);

 private:
  std::optional<std::uint64_t> last_;
};

// {"type": "install_model_failed", "request_id", "reason"} queued, waiting for room.
boost::asio::awaitable<framing::Result<>> bridge_install_failed(const framing::OutboundSender& outbound,
                                                                const std::optional<std::string>& request_id,
                                                                std::string_view reason);

// "model_added" for an installed file: the sidecar's id and flags (the install id and false without one),
// the file's size and its stem as the display name. Blocking file work.
nlohmann::json model_added_frame(const std::filesystem::path& model_path, std::string_view install_id);

// Publishes an engine status to the window and the phones; nothing while the window's handle is not set.
boost::asio::awaitable<void> set_renderer_engine_status(const BridgeRuntimeContext& context,
                                                        llm::engine::status::EngineStatus status);

// Milliseconds since the Unix epoch; 0 before it.
inline std::int64_t now_unix_ms() { return llm::engine::swap_stamp::now_unix_ms(); }

enum class RewarmOutcome { not_needed, engine_ready, failed, busy };

// Restarts an engine that was unloaded on request, on the model's file. Only one caller clears the unloaded
// flag; a caller that finds the switch lock held gets busy without waiting.
boost::asio::awaitable<RewarmOutcome> rewarm_unloaded_for_inference(const BridgeRuntimeContext& context,
                                                                    std::string model_id);

// ---- the swap stamp (llm::engine::swap_stamp) ----

using StampClaim = llm::engine::swap_stamp::StampClaim;
inline StampClaim claim_swap_stamp(std::atomic<std::uint64_t>& stamp, std::int64_t now_ms) {
  return llm::engine::swap_stamp::claim(stamp, now_ms);
}
inline void release_swap_stamp(std::atomic<std::uint64_t>& stamp, std::int64_t claimed_ms) {
  llm::engine::swap_stamp::release(stamp, claimed_ms);
}

// 1 to 512 bytes of UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F).
bool valid_model_id(std::string_view id);

}  // namespace quorva::network::bridge::handlers::models
