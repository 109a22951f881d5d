#pragma once
// Pairing a phone from the window: the QR code (the bridge is started for it), giving up, rejecting the
// phone after a fingerprint mismatch, and the confirmation, over the bridge or with the phone's first
// handshake message handed over by the window.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/command_list.hpp"
#include "ipc/types.hpp"

namespace quorva::network {
class BridgeService;
}

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::pairing {

inline constexpr std::size_t kMaxDeviceIdBytes = 256;
inline constexpr std::size_t kMaxInitiatorMessageBytes = 8192;

// What confirm_pairing answers.
struct PairingConfirmation {
  std::optional<std::string> response_message_b64;  // out of band only; standard Base64
  std::string fingerprint;                           // the phone's
  std::uint64_t paired_at_unix = 0;

  // {"response_message_b64", "fingerprint", "paired_at_unix"}
  std::string to_json() const;
};

// The bundle's JSON; the one-time key stays in the pending pairing.
boost::asio::awaitable<Outcome> generate_pairing_qr(state::AppState& state);
boost::asio::awaitable<Outcome> cancel_pairing(state::AppState& state);
// cancel_pairing when a code is out or a phone paired with it is unconfirmed, for a page that went away
// without closing its dialog; answers whether there was one. Nothing under way: nothing is said.
boost::asio::awaitable<bool> cancel_pairing_under_way(state::AppState& state);
boost::asio::awaitable<Outcome> abort_pairing(state::AppState& state, std::string device_id);
boost::asio::awaitable<Outcome> confirm_pairing(state::AppState& state, std::string device_id,
                                                std::string initiator_message_b64);

// Ends the sessions of phones the desktop no longer keeps. Run after their rows and keys are gone.
boost::asio::awaitable<void> close_sessions(std::shared_ptr<network::BridgeService> bridge,
                                           std::vector<std::string> device_ids);

}  // namespace quorva::ipc::commands::pairing
