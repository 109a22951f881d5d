#pragma once
// Requests about the desktop's language models: the list, the curated list, installs, activation and
// removal (one file each under models/). The work they share with the window is in operations::models.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "network/bridge/router.hpp"
#include "operations/models/download.hpp"

namespace quorva::network::bridge::handlers::models {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::models";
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

// "install_model": checks the references, refuses a target a live queue entry writes ("pull_failed"),
// answers "install_model_accepted" and starts the install, which reports progress (each new whole percent),
// fetches the named projector, records the sidecar, announces "model_added" and ends with
// "install_model_done" or "install_model_failed". The install outlives the phone: once its frames cannot be
// queued only they stop. Nothing without a request id.
boost::asio::awaitable<framing::Result<>> handle_install_model(router::Request request);

// The "install_model_failed" reason of an install error.
std::string_view install_failure_code(operations::models::InstallError error);

// {"type": "install_model_failed", "request_id", "reason"} queued, waiting for room.
boost::asio::awaitable<framing::Result<>> bridge_install_failed(const framing::OutboundSender& outbound,
                                                                const std::optional<std::string>& request_id,
                                                                std::string_view reason);

// 1 to 512 bytes of UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F).
bool valid_model_id(std::string_view id);

}  // namespace quorva::network::bridge::handlers::models
