#include "ipc/types.hpp"

namespace quorva::ipc {
namespace {

namespace json = storage::json;
using json::assign;

constexpr std::string_view kKindTexts[] = {
    "not_implemented",  "ollama_not_running", "backend_unreachable", "rate_limited",
    "not_found",        "unauthorized",       "bad_response",        "pairing_handshake_failed",
    "pairing_expired",  "storage_error",      "invalid_input",       "io_error",
    "engine_load_timeout", "engine_load_failed", "image_warm_oom",   "image_warm_oom_host_ram"};

constexpr std::string_view kAttestationFields[] = {"verdict", "platform", "reason", "payload_b64",
                                                   "received_unix"};
constexpr json::StructSpec kAttestationSpec{"DeviceAttestation", kAttestationFields, 5, 1};

constexpr std::string_view kDeviceFields[] = {"id",          "display_name",        "last_seen_unix", "online",
                                              "fingerprint", "fingerprint_version", "attestation"};
constexpr json::StructSpec kDeviceSpec{"PairedDevice", kDeviceFields, 7, 5};

}  // namespace

std::string_view to_string(IpcError::Kind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::span<const std::string_view> ipc_error_kinds() { return kKindTexts; }

IpcError::IpcError(Kind kind) : kind_(kind) {}

IpcError IpcError::engine_load_failed(std::string reason, std::optional<std::string> hint) {
  return IpcError(Kind::engine_load_failed, EngineLoadFailed{std::move(reason), std::move(hint)});
}

IpcError IpcError::image_warm_oom(std::uint64_t total_vram_mib, std::uint64_t image_footprint_mib,
                                  std::uint64_t max_llm_mib) {
  return IpcError(Kind::image_warm_oom, ImageWarmOom{total_vram_mib, image_footprint_mib, max_llm_mib});
}

IpcError IpcError::image_warm_oom_host_ram(std::uint64_t available_ram_mib, std::uint64_t image_footprint_mib,
                                           std::uint64_t needed_ram_mib) {
  return IpcError(Kind::image_warm_oom_host_ram,
                  ImageWarmOomHostRam{available_ram_mib, image_footprint_mib, needed_ram_mib});
}

std::string_view IpcError::kind_text() const { return to_string(kind_); }

nlohmann::json IpcError::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind_text();
  if (const auto* d = load_failed()) {
    out["reason"] = d->reason;
    out["hint"] = d->hint ? nlohmann::json(*d->hint) : nlohmann::json(nullptr);
  } else if (const auto* d = warm_oom()) {
    out["total_vram_mib"] = d->total_vram_mib;
    out["image_footprint_mib"] = d->image_footprint_mib;
    out["max_llm_mib"] = d->max_llm_mib;
  } else if (const auto* d = warm_oom_host_ram()) {
    out["available_ram_mib"] = d->available_ram_mib;
    out["image_footprint_mib"] = d->image_footprint_mib;
    out["needed_ram_mib"] = d->needed_ram_mib;
  }
  return out;
}

void DeviceAttestation::write(json::Writer& w) const {
  w.begin_object();
  w.key("verdict").string(verdict);
  w.key("platform").string(platform);
  if (reason) w.key("reason").string(*reason);
  if (payload_b64) w.key("payload_b64").string(*payload_b64);
  w.key("received_unix").integer(received_unix);
  w.end_object();
}

json::Result<DeviceAttestation> DeviceAttestation::read(const json::Reader& rd, const json::Node& node) {
  DeviceAttestation a;
  auto seen = json::read_struct(rd, node, kAttestationSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(a.verdict, rd.string(n));
      case 1: return assign(a.platform, rd.string(n));
      case 2: return assign(a.reason, rd.opt_string(n));
      case 3: return assign(a.payload_b64, rd.opt_string(n));
      default: return assign(a.received_unix, rd.integer<std::int64_t>(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kAttestationSpec, *seen, {0})) return std::unexpected(*e);
  return a;
}

void PairedDevice::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("display_name").string(display_name);
  w.key("last_seen_unix").integer(last_seen_unix);
  w.key("online").boolean(online);
  w.key("fingerprint").string(fingerprint);
  w.key("fingerprint_version").unsigned_integer(fingerprint_version);
  if (attestation) {
    w.key("attestation");
    attestation->write(w);
  }
  w.end_object();
}

json::Result<PairedDevice> PairedDevice::read(const json::Reader& rd, const json::Node& node) {
  PairedDevice d;
  auto seen = json::read_struct(rd, node, kDeviceSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(d.id, rd.string(n));
      case 1: return assign(d.display_name, rd.string(n));
      case 2: return assign(d.last_seen_unix, rd.integer<std::int64_t>(n));
      case 3: return assign(d.online, rd.boolean(n));
      case 4: return assign(d.fingerprint, rd.string(n));
      case 5: return assign(d.fingerprint_version, rd.integer<std::uint32_t>(n));
      default:
        return assign(d.attestation, rd.optional(n, [&](const json::Node& x) { return DeviceAttestation::read(rd, x); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kDeviceSpec, *seen, {0, 1, 2, 3, 4})) return std::unexpected(*e);
  return d;
}

void ImageBackendStatus::write(json::Writer& w) const {
  w.begin_object();
  w.key("engine_available").boolean(engine_available);
  w.key("supported_model_kinds").strings(supported_model_kinds);
  w.key("supports_lora").boolean(supports_lora);
  w.end_object();
}

}  // namespace quorva::ipc
