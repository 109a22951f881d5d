#pragma once
// Types that desktop commands, the bridge and the web front end share.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/paired_devices.hpp"
#include "runtime/http/cause.hpp"
#include "storage/write_cause.hpp"
#include "storage/json.hpp"

namespace quorva::ipc {

// The error of every desktop command: a kind, and data members for three kinds. It carries no message. A
// browsing command (the hub's and the catalog's searches and listings) may add why the service gave nothing
// usable: "cause" (a code) and, for a rate limit that named its wait, "retry_after_secs". A failed file write
// ("io_error") names its cause in the same member when the user can mend it ("disk_full", ...).
class IpcError {
 public:
  enum class Kind : std::uint8_t {
    not_implemented,
    ollama_not_running,
    backend_unreachable,
    rate_limited,
    not_found,
    unauthorized,
    bad_response,
    pairing_handshake_failed,
    pairing_expired,
    storage_error,
    invalid_input,
    io_error,
    engine_load_timeout,
    // An install of a file whose download is already waiting or running: nothing more was started.
    install_in_progress,
    engine_load_failed,
    image_warm_oom,
    image_warm_oom_host_ram,
  };

  struct EngineLoadFailed {
    std::string reason;
    std::optional<std::string> hint;
    friend bool operator==(const EngineLoadFailed&, const EngineLoadFailed&) = default;
  };
  struct ImageWarmOom {
    std::uint64_t total_vram_mib = 0;
    std::uint64_t image_footprint_mib = 0;
    std::uint64_t max_llm_mib = 0;
    friend bool operator==(const ImageWarmOom&, const ImageWarmOom&) = default;
  };
  struct ImageWarmOomHostRam {
    std::uint64_t available_ram_mib = 0;
    std::uint64_t image_footprint_mib = 0;
    std::uint64_t needed_ram_mib = 0;
    friend bool operator==(const ImageWarmOomHostRam&, const ImageWarmOomHostRam&) = default;
  };

  // A kind without data; engine_load_failed and the two image kinds are built by their own factories.
  IpcError(Kind kind);  // NOLINT(google-explicit-constructor): `return IpcError::Kind::not_found;`
  static IpcError engine_load_failed(std::string reason, std::optional<std::string> hint = std::nullopt);
  static IpcError image_warm_oom(std::uint64_t total_vram_mib, std::uint64_t image_footprint_mib,
                                 std::uint64_t max_llm_mib);
  static IpcError image_warm_oom_host_ram(std::uint64_t available_ram_mib, std::uint64_t image_footprint_mib,
                                          std::uint64_t needed_ram_mib);

  Kind kind() const { return kind_; }
  std::string_view kind_text() const;
  const EngineLoadFailed* load_failed() const { return std::get_if<EngineLoadFailed>(&data_); }
  const ImageWarmOom* warm_oom() const { return std::get_if<ImageWarmOom>(&data_); }
  const ImageWarmOomHostRam* warm_oom_host_ram() const { return std::get_if<ImageWarmOomHostRam>(&data_); }

  // The same error with a cause; none leaves it without.
  IpcError with_cause(std::optional<runtime::http::Cause> cause) && {
    cause_ = cause;
    return std::move(*this);
  }
  const std::optional<runtime::http::Cause>& cause() const { return cause_; }

  // io_error for a write that failed with `error`, naming its cause when it has one.
  static IpcError write_failed(const storage::IoError& error);
  const std::optional<storage::WriteCause>& write_cause() const { return write_cause_; }

  // The generic JSON value sent to the window; once dumped its members stand in ascending key order.
  nlohmann::json to_json() const;

  friend bool operator==(const IpcError&, const IpcError&) = default;

 private:
  IpcError(Kind kind, std::variant<std::monostate, EngineLoadFailed, ImageWarmOom, ImageWarmOomHostRam> data)
      : kind_(kind), data_(std::move(data)) {}
  Kind kind_;
  std::variant<std::monostate, EngineLoadFailed, ImageWarmOom, ImageWarmOomHostRam> data_;
  std::optional<runtime::http::Cause> cause_;
  std::optional<storage::WriteCause> write_cause_;
};

std::string_view to_string(IpcError::Kind kind);
// Every kind's text, in declaration order.
std::span<const std::string_view> ipc_error_kinds();

// The paired-device rows belong to the paired-device store; the commands and the page see them as they are.
using network::paired_devices::DeviceAttestation;
using network::paired_devices::PairedDevice;

// The answer of `image_backend_status`.
struct ImageBackendStatus {
  bool engine_available = false;
  std::vector<std::string> supported_model_kinds;
  bool supports_lora = false;

  friend bool operator==(const ImageBackendStatus&, const ImageBackendStatus&) = default;

  void write(storage::json::Writer& w) const;
};

}  // namespace quorva::ipc
