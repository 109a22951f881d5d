/*
 * Checks when the language model has to leave the card to make room for an image model. The label
 * in a model's sidecar, or its id where there is no label, decides whether it is treated as Flux.
 * That sets the headroom and whether companions are assumed, and the decision weighs this against
 * the swap mode and the free VRAM.
 */
#include <gtest/gtest.h>

#include "image/sidecar.hpp"
#include "image/vram_swap.hpp"
#include "image/image_test_home.hpp"

namespace vs = quorva::image::vram_swap;
namespace sc = quorva::image::sidecar;
using quorva::testing::ImageHome;
using vs::VramSwapMode;

TEST(VramSwap, HeadroomAndCompanionsFromLabelOrId) {
  ImageHome h;
  ASSERT_TRUE(sc::write_civitai_sidecar(h.model("plain-name.safetensors"), {1, 1, "FLUX.1 D", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(h.model("flux-named.safetensors"), {1, 1, "SDXL 1.0", {}, {}}));
  h.model("MyFluxFile.gguf");
  EXPECT_EQ(vs::headroom_mib_for_active(h.paths(), std::nullopt), 7168u);
  EXPECT_FALSE(vs::active_image_model_has_companions(h.paths(), std::nullopt));
  EXPECT_EQ(vs::headroom_mib_for_active(h.paths(), std::string("plain-name")), 18432u);
  EXPECT_TRUE(vs::active_image_model_has_companions(h.paths(), std::string("plain-name")));
  // The label beats the id in both directions: "flux-named" is labelled SDXL and gets the ordinary
  // 7168, while "plain-name" is Flux by its label alone.
  EXPECT_EQ(vs::headroom_mib_for_active(h.paths(), std::string("flux-named")), 7168u);
  EXPECT_FALSE(vs::active_image_model_has_companions(h.paths(), std::string("flux-named")));
  EXPECT_TRUE(vs::active_image_model_has_companions(h.paths(), std::string("MyFluxFile")));  // no label: the id
}

TEST(VramSwap, Decision) {
  ImageHome h;
  h.model("sdxl.safetensors");
  h.model("flux1-dev.safetensors");
  const std::optional<std::string> sdxl = "sdxl", flux = "flux1-dev";
  struct Case {
    std::optional<std::string> model;
    VramSwapMode mode;
    std::optional<std::uint64_t> free;
    bool swap;
  };
  // The limit itself is enough: 7168 free coexists, 7167 swaps. Forced modes ignore free VRAM, and
  // under auto_ Flux coexists even with 100 MiB free or an unknown figure.
  const Case cases[] = {
      {sdxl, VramSwapMode::auto_, 7000, true},
      {sdxl, VramSwapMode::auto_, 8000, false},
      {sdxl, VramSwapMode::auto_, 7168, false},
      {sdxl, VramSwapMode::auto_, std::nullopt, true},  // no nvidia-smi
      {flux, VramSwapMode::auto_, std::nullopt, false},
      {flux, VramSwapMode::auto_, 100, false},
      {flux, VramSwapMode::force_coexist, 100, false},
      {flux, VramSwapMode::force_swap, 100000, true},
      {sdxl, VramSwapMode::force_swap, 100000, true},
      {sdxl, VramSwapMode::force_coexist, 0, false},
      {std::nullopt, VramSwapMode::auto_, 7167, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vs::should_swap_out_llm(h.paths(), c.model, c.mode, c.free), c.swap)
        << c.model.value_or("-") << " mode " << static_cast<int>(c.mode) << " free " << c.free.value_or(0);
}
