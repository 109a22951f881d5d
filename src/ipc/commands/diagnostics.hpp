#pragma once
// The Diagnostics page: disk space, the pre-flight record and the diagnostics reports; the data and logs
// folders and secure web addresses, opened with the desktop's default handler.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "diagnostics/dump.hpp"
#include "llm/endpoints.hpp"
#include "ipc/shell_actions.hpp"
#include "ipc/types.hpp"
#include "network/bridge_service.hpp"
#include "network/pairing_readiness.hpp"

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
  network::PairingReadiness pairing;

  // {"state", "peer_display_name", "peers", "pairing"}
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

// The four-line build report: "version=..\nbuild=unknown\ntarget=..\nunix=<seconds>", no final newline; a
// time before 1970 gives 0.
std::string redacted_diagnostics(std::chrono::system_clock::time_point now);

// The "model name" of the first processor listed in /proc/cpuinfo text, trimmed; empty when it has none.
std::string cpu_model_from_cpuinfo(std::string_view cpuinfo);
// The same, read from /proc/cpuinfo (blocking).
std::string cpu_model_label();

struct DiskSpaceInfo {
  std::uint64_t free_bytes = 0;   // available to an unprivileged user
  std::uint64_t total_bytes = 0;
  friend bool operator==(const DiskSpaceInfo&, const DiskSpaceInfo&) = default;
  void write(storage::json::Writer& w) const;
};
// The file system that holds `path`, as the kernel reports it for that path (links followed); 0 and 0 when
// it cannot be asked. Blocking.
DiskSpaceInfo disk_space_of(const std::filesystem::path& path);

// Everything the full dump shows, gathered from the state: one host probe (tools from `hardware`), the
// backend's model list, the image models and LoRAs, the paired devices (an unreadable list counts as none),
// the bridge's state and the settings. Takes one cell's lock at a time, only while copying.
boost::asio::awaitable<quorva::diagnostics::DiagnosticDumpInput> gather_dump_input(
    state::AppState& state, llm::Endpoints hardware, std::optional<std::string> theme,
    std::optional<std::string> locale);

// Adds this area's 7 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::diagnostics
