#pragma once
// "device_info": the phone's own label and attestation claim in, the desktop's name, engine, active-model
// capabilities and sampling out; and the peer-trust gate the router applies to every other request.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/backend.hpp"
#include "llm/runtime_overrides.hpp"
#include "network/bridge/router.hpp"
#include "network/paired_devices.hpp"

namespace quorva::network::bridge::handlers::capabilities {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::capabilities";
// A larger "payload" is not kept: the claim counts as absent, so a phone cannot bloat the device list.
inline constexpr std::size_t kMaxPayloadBytes = 16 * 1024;
// "platform" and "reason" are cut to this many bytes (whole characters).
inline constexpr std::size_t kMaxClaimTextBytes = 64;
// The label cleaning stops once the output holds more than this many bytes.
inline constexpr std::size_t kLabelStopAfter = 63;

boost::asio::awaitable<framing::Result<>> handle_device_info(router::Request request);

// Requests a phone may make before it proved an attested claim in this session.
bool open_before_attestation(std::string_view type);

// The active model's record: `base` refined by the model's vision support and, through the one-entry cache
// in the context, by what its file says. `base` unchanged without an active model.
boost::asio::awaitable<llm::Capabilities> active_model_caps(const BridgeRuntimeContext& context,
                                                            llm::Capabilities base,
                                                            std::optional<std::string> model_id);

// Family, quantisation, thinking and audio from the metadata, the chat-template family from the GGUF header
// and the context length the server runs the model with. Blocking file work.
llm::Capabilities derive_active_model_caps(llm::Capabilities base, const std::filesystem::path& model_path,
                                           const llm::RuntimeOverrides& settings_level);

// The claim under "attestation"; nothing for a claim that is not an object, has no exact "attested" or
// "unavailable" verdict, or carries a payload over kMaxPayloadBytes.
std::optional<paired_devices::DeviceAttestation> parse_attestation(const nlohmann::json& claim);

// Controls and line/paragraph separators dropped (a white-space one still parts two words), stopped after
// kLabelStopAfter bytes, white space runs collapsed to one space and trimmed. May be empty.
std::string sanitise_device_label(std::string_view label);

// Set the first row of the device; no row: nothing written, success. Backend error with the store's text
// when the list cannot be read or saved. Blocking (key store, paired-devices lock).
framing::Result<> update_display_name(const BridgeRuntimeContext& context, std::string_view device_id,
                                      std::string_view name);
framing::Result<> update_device_attestation(const BridgeRuntimeContext& context, std::string_view device_id,
                                           const paired_devices::DeviceAttestation& attestation);

}  // namespace quorva::network::bridge::handlers::capabilities
