/*
 * Pairs each error kind with a code and a sentence through one table indexed by the enum value.
 * Kinds without data come straight from the implicit constructor; the three makers here construct
 * the same way and then fill the one member that belongs to their kind, so the other data members
 * stay empty or zero.
 */
#include "image/image_backend_error.hpp"

#include <array>

namespace quorva::image {
namespace {

struct Texts {
  std::string_view token;
  std::string_view display;
};

// Rows stand in the order of Kind, because token and display index by its number: GpuBusy is 6 and
// reads the seventh row. A new kind needs its row at the same position and a higher
// kImageBackendErrorKinds.
constexpr std::array<Texts, kImageBackendErrorKinds> kTexts{{
    {"invalid_input", "invalid input"},
    {"model_not_found", "model not found"},
    {"lora_not_found", "lora not found"},
    {"engine_unavailable", "engine unavailable"},
    {"generation_failed", "generation failed"},
    {"out_of_memory", "model too large for available memory"},
    {"gpu_busy", "GPU device busy \u2014 another process holds the exclusive device lock"},
    {"network", "network"},
    {"io", "io"},
    {"checksum_mismatch", "checksum mismatch"},
    {"extract_failed", "archive extraction failed"},
    {"flux_companions_missing", "flux companions missing: "},
    {"cancelled", "cancelled"},
    {"runner_subprocess_failed", "image subprocess aborted on an internal assertion"},
    {"image_warm_oom_llm_too_large",
     "image warm OOM: model + companions + headroom won't coexist with the loaded LLM in VRAM"},
    {"image_warm_oom_host_ram", "image warm OOM: load-time working set exceeds available system RAM"},
}};

}  // namespace

ImageBackendError ImageBackendError::flux_companions_missing(std::string slots) {
  ImageBackendError e(Kind::FluxCompanionsMissing);
  e.slots_ = std::move(slots);
  return e;
}

ImageBackendError ImageBackendError::image_warm_oom_llm_too_large(LlmTooLarge data) {
  ImageBackendError e(Kind::ImageWarmOomLlmTooLarge);
  e.llm_ = data;
  return e;
}

ImageBackendError ImageBackendError::image_warm_oom_host_ram(HostRam data) {
  ImageBackendError e(Kind::ImageWarmOomHostRam);
  e.ram_ = data;
  return e;
}

std::string_view ImageBackendError::token() const { return kTexts[static_cast<std::size_t>(kind_)].token; }

std::string ImageBackendError::display() const {
  std::string out(kTexts[static_cast<std::size_t>(kind_)].display);
  // The table text ends in ": ", so slots "vae" give "flux companions missing: vae".
  if (kind_ == Kind::FluxCompanionsMissing) out += slots_;
  return out;
}

}  // namespace quorva::image
