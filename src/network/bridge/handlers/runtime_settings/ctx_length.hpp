#pragma once
// "ctx_length_set": a model's context length stored as its sidecar's run-time override, the engine
// restarted when the active model's stored length changed, the memory estimate, and the announcement to
// the phones and the window. The estimate and the announcement also serve the desktop's own commands.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "llm/metadata.hpp"
#include "llm/runtime_overrides.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::ctx_length {

inline constexpr std::string_view kTarget =
    "quorva_desktop_lib::network::bridge::handlers::runtime_settings::ctx_length";
inline constexpr std::uint64_t kMinCtx = 512;
inline constexpr std::uint64_t kMaxCtx = 1'048'576;
inline constexpr std::uint64_t kOverheadBytes = 512ull * 1024 * 1024;

boost::asio::awaitable<framing::Result<>> handle_ctx_length_set(router::Request request);

// Restarts llama-server on the active model's file (waiting for the switch lock), publishing starting,
// warming and ready: true. False, with nothing restarted, when under the lock `model_id` is no longer the
// active model (a switch landed meanwhile and its server stays). "model_load_failed" or
// "model_load_timeout" on failure.
boost::asio::awaitable<std::expected<bool, std::string>> reload_active_engine(const BridgeRuntimeContext& context,
                                                                              std::string model_id,
                                                                              std::filesystem::path model_path);

// Key/value cache + the weight share of the file + 512 MiB, every product and sum saturating at the largest
// 64-bit value. Reads the file's metadata on the blocking pool.
boost::asio::awaitable<std::uint64_t> estimate_ram_bytes(std::filesystem::path model_path,
                                                         llm::RuntimeOverrides overrides);
// The arithmetic alone, on metadata the caller read.
std::uint64_t estimate_from(const llm::metadata::ModelMetadata& meta, const llm::RuntimeOverrides& overrides);

// "ctx_length_changed" to every phone and, when the window's handle is set, as the window event of that name.
boost::asio::awaitable<void> broadcast_ctx_length_changed(const BridgeRuntimeContext& context, std::string model_id,
                                                          std::uint32_t effective, std::uint64_t estimate,
                                                          bool is_active, bool reload_required);

}  // namespace quorva::network::bridge::handlers::runtime_settings::ctx_length
