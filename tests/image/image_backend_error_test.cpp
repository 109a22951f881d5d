/*
 * Pins the machine tokens and display texts of the image backend's errors, and the data some
 * variants carry. The first test walks a table with one row per kind in enum order, so a change to
 * the enum or to a text shows up there. The second builds the variants that hold data and checks
 * which parts of it reach the display text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "image/image_backend_error.hpp"

using quorva::image::ImageBackendError;
using Kind = ImageBackendError::Kind;

TEST(ImageBackendError, TokensAndTextsPerVariant) {
  struct Case {
    Kind kind;
    const char* token;
    const char* display;
  };
  // An error made from the kind alone carries no data, so the row for FluxCompanionsMissing ends
  // right after the colon and space. The escaped bytes in the GpuBusy row are an em dash in UTF-8.
  const Case cases[] = {
      {Kind::InvalidInput, "invalid_input", "invalid input"},
      {Kind::ModelNotFound, "model_not_found", "model not found"},
      {Kind::LoraNotFound, "lora_not_found", "lora not found"},
      {Kind::EngineUnavailable, "engine_unavailable", "engine unavailable"},
      {Kind::GenerationFailed, "generation_failed", "generation failed"},
      {Kind::OutOfMemory, "out_of_memory", "model too large for available memory"},
      {Kind::GpuBusy, "gpu_busy", "GPU device busy \xE2\x80\x94 another process holds the exclusive device lock"},
      {Kind::Network, "network", "network"},
      {Kind::Io, "io", "io"},
      {Kind::ChecksumMismatch, "checksum_mismatch", "checksum mismatch"},
      {Kind::ExtractFailed, "extract_failed", "archive extraction failed"},
      {Kind::FluxCompanionsMissing, "flux_companions_missing", "flux companions missing: "},
      {Kind::Cancelled, "cancelled", "cancelled"},
      {Kind::RunnerSubprocessFailed, "runner_subprocess_failed", "image subprocess aborted on an internal assertion"},
      {Kind::ImageWarmOomLlmTooLarge, "image_warm_oom_llm_too_large",
       "image warm OOM: model + companions + headroom won't coexist with the loaded LLM in VRAM"},
      {Kind::ImageWarmOomHostRam, "image_warm_oom_host_ram",
       "image warm OOM: load-time working set exceeds available system RAM"},
  };
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The row index must equal the enum value, so a kind inserted or moved in the enum needs its
    // row in the same place.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    const ImageBackendError e(c.kind);
    EXPECT_EQ(e.token(), c.token);
    EXPECT_EQ(e.display(), c.display);
    tokens.insert(std::string(e.token()));
  }
  // The set drops repeats, so this holds only if the tokens are all different and the table has as
  // many rows as there are kinds.
  EXPECT_EQ(tokens.size(), quorva::image::kImageBackendErrorKinds);
}

TEST(ImageBackendError, DataVariants) {
  EXPECT_EQ(ImageBackendError::flux_companions_missing("vae,clip_l,t5xxl").display(),
            "flux companions missing: vae,clip_l,t5xxl");
  EXPECT_EQ(ImageBackendError::flux_companions_missing("").display(), "flux companions missing: ");

  const auto small = ImageBackendError::image_warm_oom_llm_too_large({8192, 9000, 0});
  const auto large = ImageBackendError::image_warm_oom_llm_too_large({24576, 12000, 12576});
  // The memory figures differ but the texts are equal: the numbers stay out of the display and are
  // read through llm_too_large().
  EXPECT_EQ(small.display(), large.display());
  EXPECT_EQ(large.llm_too_large().max_llm_mib, 12576u);
  EXPECT_EQ(large.token(), "image_warm_oom_llm_too_large");
  const auto ram = ImageBackendError::image_warm_oom_host_ram({1000, 3000, 3500});
  EXPECT_EQ(ram.display(), ImageBackendError::image_warm_oom_host_ram({1, 2, 3}).display());
  // The third figure given is the needed RAM, read back through host_ram().
  EXPECT_EQ(ram.host_ram().needed_ram_mib, 3500u);
}
