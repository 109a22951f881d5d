/*
 * Builds the command errors and turns them into the JSON the window receives, with the kind's text
 * taken from one table. The factories pair a kind with its data, and to_json looks at which data
 * is held to choose the extra members.
 */
#include "ipc/types.hpp"

namespace quorva::ipc {
namespace {

namespace json = storage::json;
using json::assign;

// Indexed by the enum's value, so the order must match Kind exactly: not_found is 4 and finds the
// fifth text. A kind added to the enum needs its text at the same place, or later kinds get wrong
// texts and the last reads past the end.
constexpr std::string_view kKindTexts[] = {
    "not_implemented",  "ollama_not_running", "backend_unreachable", "rate_limited",
    "not_found",        "unauthorized",       "bad_response",        "pairing_handshake_failed",
    "pairing_expired",  "storage_error",      "invalid_input",       "io_error",
    "engine_load_timeout", "install_in_progress", "engine_load_failed", "image_warm_oom",
    "image_warm_oom_host_ram"};

}  // namespace

std::string_view to_string(IpcError::Kind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::span<const std::string_view> ipc_error_kinds() { return kKindTexts; }

// The data stays std::monostate, so to_json adds no data members for such an error.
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

IpcError IpcError::write_failed(const storage::IoError& error) {
  IpcError out(Kind::io_error);
  // May be empty, in which case the error is a plain io_error without "cause".
  out.write_cause_ = storage::write_cause(error);
  return out;
}

std::string_view IpcError::kind_text() const { return to_string(kind_); }

nlohmann::json IpcError::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind_text();
  // Tests the data held, not the kind: engine_load_failed built from the bare kind writes no
  // reason or hint.
  if (const auto* d = load_failed()) {
    out["reason"] = d->reason;
    // A missing hint is written as null, so the key is present whenever the reason is.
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
  // Both causes share the "cause" key, so the browsing cause wins if both are set. Only it can add
  // retry_after_secs, and the key is left out when no wait was named.
  if (cause_) {
    out["cause"] = runtime::http::to_string(cause_->code);
    if (cause_->retry_after_secs) out["retry_after_secs"] = *cause_->retry_after_secs;
  } else if (write_cause_) {
    out["cause"] = storage::to_string(*write_cause_);
  }
  return out;
}

void ImageBackendStatus::write(json::Writer& w) const {
  w.begin_object();
  w.key("engine_available").boolean(engine_available);
  w.key("supported_model_kinds").strings(supported_model_kinds);
  w.key("supports_lora").boolean(supports_lora);
  w.end_object();
}

}  // namespace quorva::ipc
