#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "image/image_test_home.hpp"
#include "image/sidecar.hpp"
#include "image/vram_budget.hpp"
#include "storage/json.hpp"
#include "support/gguf_writer.hpp"
#include "support/gpu_tools.hpp"

namespace fs = std::filesystem;
namespace vb = quorva::image::vram_budget;
using quorva::image::state::ImageModelKind;
using quorva::image::vram_swap::VramSwapMode;
using quorva::testing::ImageHome;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;

// An empty value means that the figure isn't known, which differs from zero; machine({}) describes
// a card of unknown size.
vb::MachineSnapshot machine(std::optional<std::uint64_t> total, std::optional<std::uint64_t> free = std::nullopt,
                            VramSwapMode mode = VramSwapMode::auto_) {
  return {total, free, mode};
}

std::string fit_json(const vb::ImageModelFit& fit) {
  quorva::storage::json::Writer w;
  fit.write(w);
  return w.take();
}

}  // namespace

TEST(VramBudget, ImageFootprintsAndTiers) {
  ImageHome h;
  const std::uint64_t sdxl = 6938 * MiB;
  EXPECT_EQ(vb::estimate_image_footprint_mib(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl), 10010u);
  // The footprint is 6938 MiB of file plus 3072 of headroom. On 12288 that leaves 2278 MiB, enough
  // for fits; on 10240 only 230 remain, which makes it tight.
  EXPECT_EQ(vb::image_model_fit(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 0, machine(12288)).tier,
            vb::ImageFitTier::fits);
  EXPECT_EQ(vb::image_model_fit(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 0, machine(10240)).tier,
            vb::ImageFitTier::tight);

  // Too big: the room left for a language model.
  const auto big = vb::image_model_fit(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 4000,
                                       machine(12288, 20000, VramSwapMode::force_coexist));
  // Forced to coexist, both models count: 10010 + 4000 = 14010 exceeds 12288. The image model
  // alone would leave 12288 - 10010 = 2278 MiB, which max_llm_mib reports.
  EXPECT_EQ(big.tier, vb::ImageFitTier::too_big);
  EXPECT_EQ(fit_json(big),
            R"({"image_footprint_mib":10010,"llm_footprint_mib":4000,"total_vram_mib":12288,"tier":"too_big","max_llm_mib":2278})");
  const auto small = vb::image_model_fit(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 0, machine(8000));
  // The image model alone is larger than the card, so the room left stops at 0 instead of going
  // below it.
  EXPECT_EQ(small.max_llm_mib, 0u);

  // Unknown total never refuses.
  const auto unknown = vb::image_model_fit(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 0, machine({}));
  EXPECT_EQ(fit_json(unknown),
            R"({"image_footprint_mib":10010,"llm_footprint_mib":0,"total_vram_mib":null,"tier":"unknown"})");

  // Swapped out by the setting, the language model is not part of the need, but it is of the margin.
  const auto swapped = vb::image_model_fit(h.paths(), "sd15", ImageModelKind::StableDiffusion, (9000 - 3072) * MiB,
                                           20000, machine(10240, 10000, VramSwapMode::force_swap));
  EXPECT_EQ(swapped.image_footprint_mib, 9000u);
  // Counting the 20000 would need 29000 of 10240 MiB and be too big. Only the 9000 count, but the
  // 1240 MiB left over are too small a margin for fits.
  EXPECT_EQ(swapped.tier, vb::ImageFitTier::tight);

  // A catalog label that says Flux gets the Flux headroom without the companions.
  const auto labelled = h.model("merge.safetensors", 16);
  ASSERT_TRUE(quorva::image::sidecar::write_civitai_sidecar(labelled, {1, 2, std::string("Flux.1 D"), std::nullopt, {}}));
  EXPECT_EQ(vb::estimate_image_footprint_mib(h.paths(), "merge", ImageModelKind::Other, 1000 * MiB), 1000u + 5120);
}

TEST(VramBudget, FluxCompanionsOnDiskOrTheirDefaults) {
  ImageHome h;
  const std::uint64_t size = 11000 * MiB;
  // The defaults come first, T5-XXL 5120, CLIP-L 246 and VAE 168, then the model file and the Flux
  // headroom: 21654 in all.
  EXPECT_EQ(vb::estimate_image_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            5120u + 246 + 168 + 11000 + 5120);
  // Host memory leaves out the VAE and the headroom, and T5-XXL weighs more there: 5120 * 19 / 10
  // = 9728.
  EXPECT_EQ(vb::estimate_image_host_ram_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            9728u + 246 + 11000);

  // A T5-XXL of 4 MiB counts 4 in VRAM and 19/10 of it in host memory; CLIP-L and VAE found too.
  h.model("t5xxl_fp8_e4m3fn.safetensors", 4 * MiB);
  h.model("clip_l.safetensors", 200 * MiB);
  h.model("ae.safetensors", 300 * MiB);
  EXPECT_EQ(vb::estimate_image_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            4u + 200 + 300 + 11000 + 5120);
  // 4 * 19 / 10 is 7.6, cut down to 7. The 300 MiB VAE file changes nothing here.
  EXPECT_EQ(vb::estimate_image_host_ram_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            7u + 200 + 11000);

  // Under 1 MiB counts as missing.
  h.model("t5xxl_fp8_e4m3fn.safetensors", 500 * 1024);
  EXPECT_EQ(vb::estimate_image_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            5120u + 200 + 300 + 11000 + 5120);
  EXPECT_EQ(vb::estimate_image_host_ram_footprint_mib(h.paths(), "flux1-dev", ImageModelKind::Flux, size),
            9728u + 200 + 11000);
  // Not Flux: the file alone.
  EXPECT_EQ(vb::estimate_image_host_ram_footprint_mib(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, size),
            11000u);
}

// No path, a missing file and an empty file each count as 0, so a budget can be worked out with no
// language model present.
TEST(VramBudget, ResidentLanguageModel) {
  quorva::testing::TempDir dir;
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(std::nullopt, 8192), 0u);
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(dir.path() / "missing.gguf", 8192), 0u);
  quorva::testing::write_file(dir.path() / "empty.gguf", "");
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(dir.path() / "empty.gguf", 8192), 0u);

  // 8 × 10^9 parameters, ctx 8192: 64 KiB a token, 512 MiB of cache.
  namespace gguf = quorva::testing::gguf;
  const auto header = gguf::Writer().kv("general.parameter_count", gguf::u64(8'000'000'000ULL)).bytes();
  const fs::path counted = dir.path() / "counted.gguf";
  quorva::testing::write_file(counted, header);
  // Growing the file keeps the header at its start while the size becomes 4000 MiB, so one file
  // supplies both the parameter count and the size.
  fs::resize_file(counted, 4000 * MiB);
  // Cache, file size and a fixed 512 are added up. Each 10^9 parameters cost 8 KiB a token, so 8 *
  // 8 KiB * 8192 tokens = 512 MiB of cache and 5024 in total.
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(counted, 8192), 512u + 4000 + 512);
  // 8.5 × 10^9 rounds up to 9.
  const fs::path rounded = dir.path() / "rounded.gguf";
  quorva::testing::write_file(rounded, gguf::Writer().kv("general.parameter_count", gguf::u64(8'500'000'000ULL)).bytes());
  fs::resize_file(rounded, 4000 * MiB);
  // 9 * 8 KiB * 1024 tokens = 72 MiB of cache.
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(rounded, 1024), 72u + 4000 + 512);

  // 7.5 GiB without a count: 16 × 8 GiB = 128 KiB a token.
  const fs::path plain = dir.path() / "plain.gguf";
  quorva::testing::write_file(plain, "");
  fs::resize_file(plain, 7680 * MiB);
  // Without a parameter count the file size stands in, rounded up from 7.5 to 8 GiB; 128 KiB *
  // 4096 tokens = 512 MiB of cache.
  EXPECT_EQ(vb::estimate_resident_llm_footprint_mib(plain, 4096), 512u + 7680 + 512);
}

TEST(VramBudget, WarmVerdicts) {
  ImageHome h;
  const auto sdxl = h.model("sdxl.safetensors", 6938 * MiB);
  using namespace vb::verdict;
  // 10010 + 3000 = 13010 is over 12288. The last field of the verdict is the room a language model
  // could have, 2278.
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 3000,
                                      machine(12288, 12000, VramSwapMode::force_coexist), std::nullopt),
            vb::WarmBudgetVerdict(VramTooSmall{12288, 10010, 3000, 2278}));
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 1000,
                                      machine(12288, 12000, VramSwapMode::force_coexist), 64000),
            vb::WarmBudgetVerdict(Fits{12288, 10010, 1000}));
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "sdxl", ImageModelKind::StableDiffusionXl, sdxl, 1000, machine({}),
                                      std::nullopt),
            vb::WarmBudgetVerdict(VramUnknown{10010, 1000}));
  // Host memory: Flux's loading footprint of 12000 MiB against 8000 available.
  const auto flux = h.model("flux1-dev.safetensors", (12000 - 9728 - 246) * MiB);
  // The file is 2026 MiB, so the model needs 12680 of VRAM, which 49152 covers, and host memory
  // decides. Flux coexists under auto_, so the language model's 3000 counts, with a further 2048:
  // 17048 against 8000.
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "flux1-dev", ImageModelKind::Flux, flux, 3000,
                                      machine(49152, 49152, VramSwapMode::auto_), 8000),
            vb::WarmBudgetVerdict(HostRamTooSmall{8000, 12000, 3000, 12000 + 3000 + 2048}));
  // Forced to swap, the language model's 3000 is still reported but drops out of the need: 12000 +
  // 2048 = 14048.
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "flux1-dev", ImageModelKind::Flux, flux, 3000,
                                      machine(49152, 49152, VramSwapMode::force_swap), 8000),
            vb::WarmBudgetVerdict(HostRamTooSmall{8000, 12000, 3000, 14048}));
  // A model file that cannot be read counts 0 bytes.
  EXPECT_EQ(vb::preflight_warm_budget(h.paths(), "gone", ImageModelKind::StableDiffusion, h.models() / "gone.ckpt", 0,
                                      machine(8192), std::nullopt),
            vb::WarmBudgetVerdict(Fits{8192, 3072, 0}));
}

TEST(VramBudget, OneProbeOfTheStandInTool) {
  quorva::testing::GpuToolDir tools;
  tools.install_answer("nvidia-smi", "24576|20000|4576|NVIDIA GeForce RTX 4090\n");
  const auto m = vb::probe_machine(tools.endpoints(), VramSwapMode::force_swap);
  EXPECT_EQ(m.total_vram_mib, 24576u);
  EXPECT_EQ(m.free_vram_mib, 20000u);
  EXPECT_EQ(m.swap_mode, VramSwapMode::force_swap);

  tools.remove("nvidia-smi");
  EXPECT_FALSE(vb::probe_machine(tools.endpoints(), VramSwapMode::auto_).total_vram_mib);

  tools.install_answer("nvidia-smi", "@hang\n");
  // A tool that gives no answer must yield empty figures like a missing one, so that callers see
  // an unknown card instead of waiting on it.
  const auto hung = vb::probe_machine(tools.endpoints(), VramSwapMode::auto_);
  EXPECT_FALSE(hung.total_vram_mib);
  EXPECT_FALSE(hung.free_vram_mib);
}
