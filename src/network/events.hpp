#pragma once
// Window events of pairing and of the phones' presence, and the one emit operation every emitter uses.
// Payloads keep their members in the order written here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "runtime/app_handle.hpp"

namespace quorva::network::events {

using runtime::AppHandleCell;

inline constexpr std::string_view kPairingWaiting = "pairing:waiting";
inline constexpr std::string_view kPairingHandshakeStarted = "pairing:handshake_started";
inline constexpr std::string_view kPairingFingerprintReady = "pairing:fingerprint_ready";
inline constexpr std::string_view kPairingDisplayNameReady = "pairing:display_name_ready";
inline constexpr std::string_view kPairingDone = "pairing:done";
inline constexpr std::string_view kPairingFailed = "pairing:failed";
inline constexpr std::string_view kPairingRevokedPeerBlocked = "pairing:revoked_peer_blocked";
inline constexpr std::string_view kDeviceOnline = "device:online";
inline constexpr std::string_view kDeviceOffline = "device:offline";

// "pairing:waiting": the QR text goes to the window only, never to a log.
struct PairingWaiting {
  std::string payload;
  std::string fingerprint;
  std::uint64_t expires_at_unix = 0;
  std::uint32_t ttl_seconds = 0;
  nlohmann::ordered_json to_json() const;
};

// "pairing:handshake_started"
struct PairingHandshakeStarted {
  std::string peer_addr;  // "192.0.2.7:50000", "[2001:db8::1]:50000"
  nlohmann::ordered_json to_json() const;
};

// "pairing:fingerprint_ready"; an absent display name is written as null.
struct PairingFingerprintReady {
  std::string device_id;
  std::optional<std::string> display_name;
  std::string fingerprint;
  nlohmann::ordered_json to_json() const;
};

// "pairing:display_name_ready"
struct PairingDisplayNameReady {
  std::string device_id;
  std::string display_name;
  nlohmann::ordered_json to_json() const;
};

// "pairing:failed": "handshake_failed", "qr_already_consumed", "peer_revoked", "too_many_paired_devices",
// "fingerprint_mismatch", "cancelled".
struct PairingFailed {
  std::string reason;
  nlohmann::ordered_json to_json() const;
};

// "pairing:revoked_peer_blocked"
struct PairingRevokedPeerBlocked {
  std::string fingerprint;
  nlohmann::ordered_json to_json() const;
};

// "pairing:done", "device:online" and "device:offline".
struct DeviceEvent {
  std::string device_id;
  nlohmann::ordered_json to_json() const;
};

// A peer's address as the window shows it: IP and port joined by a colon, an IPv6 address in brackets.
std::string peer_addr_text(const boost::asio::ip::tcp::endpoint& peer);

// Delivers the event to the window. Before the shell stored its handle nothing happens; a payload that cannot
// be written or an emitter that fails is logged as a warning. Never fails for the caller, takes no bridge
// lock.
void emit(const AppHandleCell& app_handle, std::string_view event, const nlohmann::ordered_json& payload);

template <class Payload>
requires requires(const Payload& p) {
  p.to_json();
}
void emit(const AppHandleCell& app_handle, std::string_view event, const Payload& payload) {
  emit(app_handle, event, payload.to_json());
}

}  // namespace quorva::network::events
