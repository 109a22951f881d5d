#pragma once
// The one error type of the image side. `token` is the code phones and install events receive; `display`
// is the sentence shown or logged. Callers compare codes, never texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorva::image {

class ImageBackendError {
 public:
  enum class Kind : std::uint8_t {
    InvalidInput,
    ModelNotFound,
    LoraNotFound,
    EngineUnavailable,
    GenerationFailed,
    OutOfMemory,
    GpuBusy,
    Network,
    Io,
    ChecksumMismatch,
    ExtractFailed,
    FluxCompanionsMissing,
    Cancelled,
    RunnerSubprocessFailed,
    ImageWarmOomLlmTooLarge,
    ImageWarmOomHostRam,
  };

  // Data of the two memory variants, in MiB.
  struct LlmTooLarge {
    std::uint64_t total_vram_mib = 0;
    std::uint64_t image_footprint_mib = 0;
    std::uint64_t max_llm_mib = 0;
    friend bool operator==(const LlmTooLarge&, const LlmTooLarge&) = default;
  };
  struct HostRam {
    std::uint64_t available_ram_mib = 0;
    std::uint64_t image_footprint_mib = 0;
    std::uint64_t needed_ram_mib = 0;
    friend bool operator==(const HostRam&, const HostRam&) = default;
  };

  // A variant without data (the data variants have their own makers).
  constexpr ImageBackendError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static ImageBackendError flux_companions_missing(std::string slots);
  static ImageBackendError image_warm_oom_llm_too_large(LlmTooLarge data);
  static ImageBackendError image_warm_oom_host_ram(HostRam data);

  Kind kind() const { return kind_; }
  std::string_view token() const;
  std::string display() const;

  // The data of the variant that carries it; empty / zero otherwise.
  const std::string& missing_slots() const { return slots_; }
  const LlmTooLarge& llm_too_large() const { return llm_; }
  const HostRam& host_ram() const { return ram_; }

  friend bool operator==(const ImageBackendError&, const ImageBackendError&) = default;

 private:
  Kind kind_;
  std::string slots_;
  LlmTooLarge llm_{};
  HostRam ram_{};
};

inline constexpr std::size_t kImageBackendErrorKinds = 16;

}  // namespace quorva::image
