#pragma once
// The window's Flux companion commands (status, install with progress events, cancel).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "image/flux_companions/installer.hpp"
#include "operations/flux_companions.hpp"
#include "ipc/command_list.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images::companions {

inline constexpr std::size_t kMaxInstallIdBytes = operations::flux_companions::kMaxInstallIdBytes;

// 32 lowercase hexadecimal digits from 16 random bytes.
std::string ipc_new_install_id();

struct FluxCompanionProgressPayload {
  std::string install_id;
  std::string slot;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t overall_downloaded = 0;
  std::uint64_t overall_total = 0;
  std::string to_json() const;
};

struct FluxCompanionDonePayload {
  std::string install_id;
  bool installed = false;
  std::string to_json() const;
};

// `slot` and `hint` are left out when absent.
struct FluxCompanionFailedPayload {
  std::string install_id;
  std::string reason;
  std::optional<std::string> slot;
  std::optional<std::string> hint;
  std::string to_json() const;
};

boost::asio::awaitable<Outcome> get_flux_companion_status(std::shared_ptr<state::AppState> state);
// Answers the install id at once; the install follows in a task of its own and reports by events.
boost::asio::awaitable<Outcome> install_flux_companions(std::shared_ptr<runtime::AppHandle> app,
                                                        std::shared_ptr<state::AppState> state);
boost::asio::awaitable<Outcome> cancel_install_flux_companions(std::shared_ptr<state::AppState> state,
                                                               std::string install_id);

// Adds the places 35, 36 and 37.
void add_commands(CommandList& list);

}  // namespace quorva::ipc::commands::images::companions
