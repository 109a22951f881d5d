/*
 * Turns pairing and device events into JSON text and hands it to the window. Each to_json copies
 * its struct into an ordered object, so the order of the assignments is the member order the
 * window receives. The emit template in the header calls to_json and passes the result to the emit
 * defined here, which serialises it and reports failures only to the log.
 */
#include "network/events.hpp"

#include "diagnostics/log.hpp"

namespace quorva::network::events {
namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::network::events";
}

nlohmann::ordered_json PairingWaiting::to_json() const {
  nlohmann::ordered_json j;
  j["payload"] = payload;
  j["fingerprint"] = fingerprint;
  j["expires_at_unix"] = expires_at_unix;
  j["ttl_seconds"] = ttl_seconds;
  return j;
}

nlohmann::ordered_json PairingHandshakeStarted::to_json() const {
  nlohmann::ordered_json j;
  j["peer_addr"] = peer_addr;
  return j;
}

nlohmann::ordered_json PairingFingerprintReady::to_json() const {
  nlohmann::ordered_json j;
  j["device_id"] = device_id;
  // Both arms are wrapped because a conditional needs one common type; the key is therefore
  // present even without a name.
  j["display_name"] = display_name ? nlohmann::ordered_json(*display_name) : nlohmann::ordered_json(nullptr);
  j["fingerprint"] = fingerprint;
  return j;
}

nlohmann::ordered_json PairingDisplayNameReady::to_json() const {
  nlohmann::ordered_json j;
  j["device_id"] = device_id;
  j["display_name"] = display_name;
  return j;
}

nlohmann::ordered_json PairingFailed::to_json() const {
  nlohmann::ordered_json j;
  j["reason"] = reason;
  return j;
}

nlohmann::ordered_json PairingRevokedPeerBlocked::to_json() const {
  nlohmann::ordered_json j;
  j["fingerprint"] = fingerprint;
  return j;
}

nlohmann::ordered_json DeviceEvent::to_json() const {
  nlohmann::ordered_json j;
  j["device_id"] = device_id;
  return j;
}

std::string peer_addr_text(const boost::asio::ip::tcp::endpoint& peer) {
  auto ip = peer.address();
  std::string port = std::to_string(peer.port());
  // g++ 12 reads the appends' length arithmetic as a possible overflow past the largest object (false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
#pragma GCC diagnostic pop
}

void emit(const AppHandleCell& app_handle, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!app_handle) return;
  auto handle = app_handle->get();
  // Two levels can be empty, the result of get() and the handle it points to; the emit call below
  // dereferences both.
  if (!handle || !*handle) return;
  std::string text;
  try {
    // By default dump() throws on a string that is not valid UTF-8, so serialising comes before
    // anything is sent.
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    // A phone-chosen name that is not UTF-8; the payload itself is never logged.
    log::warn(kTarget, "pairing event emit failed", {{"event", event}, {"error", std::string(e.what())}});
    return;
  }
  auto sent = (*handle)->emit(event, std::move(text));
  if (!sent) log::warn(kTarget, "pairing event emit failed", {{"event", event}, {"error", sent.error()}});
}

}  // namespace quorva::network::events
