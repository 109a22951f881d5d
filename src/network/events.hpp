#pragma once
// Window events of pairing, of the phones' presence, of the bridge's status and of the frames the window
// sees as the phones do; and the one emit operation the pairing emitters use.
// Payloads keep their members in the order written here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "runtime/app_handle.hpp"
#include "runtime/event_spec.hpp"

namespace quorva::network::events {

using runtime::AppHandleCell;

using runtime::EventSpec;
using runtime::Payload;

inline constexpr EventSpec kPairingWaiting{"pairing:waiting", Payload::object,
                                           "payload fingerprint expires_at_unix ttl_seconds"};
inline constexpr EventSpec kPairingHandshakeStarted{"pairing:handshake_started", Payload::object, "peer_addr"};
inline constexpr EventSpec kPairingFingerprintReady{"pairing:fingerprint_ready", Payload::object,
                                                    "device_id display_name fingerprint"};
inline constexpr EventSpec kPairingDisplayNameReady{"pairing:display_name_ready", Payload::object,
                                                    "device_id display_name"};
inline constexpr EventSpec kPairingDone{"pairing:done", Payload::object, "device_id"};
inline constexpr EventSpec kPairingFailed{"pairing:failed", Payload::object, "reason"};
inline constexpr EventSpec kPairingRevokedPeerBlocked{"pairing:revoked_peer_blocked", Payload::object,
                                                      "fingerprint"};
inline constexpr EventSpec kDeviceOnline{"device:online", Payload::object, "device_id"};
inline constexpr EventSpec kDeviceOffline{"device:offline", Payload::object, "device_id"};

// The bridge's state and peers (network/bridge_status_events.hpp) and the phone's round-trip time, sent
// only when they changed.
inline constexpr EventSpec kBridgeStatusChanged{"bridge_status:changed", Payload::object,
                                                "state peer_display_name peers"};
inline constexpr EventSpec kPeerRttTick{"peer_rtt:tick", Payload::object, "rtt_ms"};

// The phones' frames of the same news, sent to the window whole (members in the frames' order).
inline constexpr EventSpec kDirectorStatusChanged{
    "director:status-changed", Payload::object,
    "active_model concurrent director_model load_reason max_personas_override mode request_id type "
    "vram_free_mib verb"};
inline constexpr EventSpec kCtxLengthChanged{
    "ctx_length_changed", Payload::object,
    "ctx_length is_active model_id ram_estimate_bytes reload_required request_id type"};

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
