#pragma once
// The Diagnostics page: disk space, the pre-flight record and the diagnostics reports; the data and logs
// folders and secure web addresses, opened with the desktop's default handler.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "ipc/shell_actions.hpp"
#include "ipc/types.hpp"
#include "network/bridge_service.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::diagnostics {

// What start_bridge, stop_bridge and bridge_status answer.
struct BridgeStatus {
  network::ConnectionState state = network::ConnectionState::idle;
  std::optional<std::string> peer_display_name;  // of the first connected phone
  std::vector<network::PeerDescriptor> peers;

  // {"state", "peer_display_name", "peers"}
  std::string to_json() const;
};

// Three separate reads of the bridge's status (state, first name, peers); not one atomic copy.
boost::asio::awaitable<BridgeStatus> bridge_status_snapshot(state::AppState& state);

struct BridgeStart {
  network::ConnectionState before = network::ConnectionState::idle;
  bool had_listener = false;
  std::expected<void, network::BridgeStartError> result;
};

// Starts the bridge, or confirms it runs, with the given settings copy. `first_log` is the info line
// written before the start, with the state before and whether a listener was already up.
boost::asio::awaitable<BridgeStart> run_bridge_start(state::AppState& state, const config::DesktopSettings& settings,
                                                     std::string_view first_log);

boost::asio::awaitable<BridgeStatus> start_bridge(state::AppState& state);
boost::asio::awaitable<BridgeStatus> stop_bridge(state::AppState& state);

// The file: URI of an absolute path (as UTF-8 with invalid sequences replaced, every byte outside the
// unreserved set and "/" percent-encoded).
std::string file_uri(const std::filesystem::path& path);

// Hands the folder's file: URI to the opener's launcher; io_error when it reports any error.
std::expected<void, IpcError> open_path(const ShellActions& shell, const std::filesystem::path& path);

// Opens an address that begins with "https://" exactly, is at most 2048 bytes and holds no control
// character; invalid_input otherwise, io_error when the opener refuses or fails.
std::expected<void, IpcError> open_external(const ShellActions& shell, std::string_view url);

// Adds this area's 7 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::diagnostics
