#pragma once
// The director settings (a second model beside the active one, a persona cap, the mode) as the phones read
// and change them, and the director status: whether that model fits into the graphics memory together with
// the active one, sent to every phone and the window.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/router.hpp"

namespace quorva::network::bridge::handlers::director {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::director";
// Added to the two model sizes before they are compared with the free graphics memory.
inline constexpr std::uint64_t kSafetyMarginMib = 1024;

// Adds this area's 2 routes to the router's table, in their order.
void add_routes(router::RouteList& routes);

// Exactly "auto" or "manual"; anything else (other letter case included) is none.
std::optional<config::DirectorMode> parse_mode(std::string_view text);

struct DirectorSettingsView {
  std::optional<std::string> director_model_id;
  std::optional<std::uint32_t> max_personas_override;
  config::DirectorMode mode = config::DirectorMode::auto_;
  bool fell_back = false;  // an unresolvable director model id was just cleared

  // {"director_model_id", "max_personas_override", "mode"}
  nlohmann::json to_json() const;
};

// The live settings' director part. A director model id that resolves to no file is cleared and saved
// through the state's settings writer (only when the stored id is still that one), and fell_back is set.
boost::asio::awaitable<DirectorSettingsView> load_with_fallback(const BridgeRuntimeContext& context);

// (active size, director size) in MiB (bytes / 1,048,576). 0 for an absent id, one without a readable
// file, and for a director id absent or equal to the active one. Blocking file work.
std::pair<std::uint64_t, std::uint64_t> sizes_for(const llm::server::sidecar::ModelPlaces& places,
                                                  const std::optional<std::string>& active,
                                                  const std::optional<std::string>& director);

// The load verdict of the director frame, first match wins.
std::string_view decide_load_reason(bool same_as_active, std::uint64_t active_mib, std::uint64_t director_mib,
                                    std::optional<std::uint64_t> free_mib);

// The "director_status" frame from the current state: the active id, the settings (with their fallback),
// the free graphics memory from "nvidia-smi" (500 ms at most, off the calling thread) and the file sizes.
boost::asio::awaitable<nlohmann::json> build_director_status_frame(const BridgeRuntimeContext& context);

// The frame to every connected phone and, once the window's handle is set, as "director:status-changed".
boost::asio::awaitable<void> broadcast_director_status(BridgeRuntimeContext context);

boost::asio::awaitable<framing::Result<>> handle_director_settings_get(router::Request request);
boost::asio::awaitable<framing::Result<>> handle_director_settings_set(router::Request request);

}  // namespace quorva::network::bridge::handlers::director
