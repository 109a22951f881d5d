/*
 * Pins how model and family names are matched. One test maps names to a sampler preset family, one
 * fixes the extra stop strings a model name brings, and one checks which families are treated as
 * following negative instructions.
 */
#include "llm/model_sampler_presets.hpp"

#include <gtest/gtest.h>

#include "llm/iterative_tool_calling.hpp"

namespace quorva::llm {
namespace {

using model_sampler_presets::SamplerPresetFamily;

TEST(SamplerPresets, FamilyByName) {
  // The short aliases count only as the whole name, in either letter case: "PRO" matches, while
  // "pro-7b", "lighthouse" and " pro" with its leading space do not. The e2b and e4b marks also
  // match inside a longer name.
  const std::pair<const char*, SamplerPresetFamily> cases[] = {
      {"gemma-4-E4B-it-Q4_K_M", SamplerPresetFamily::Gemma4},
      {"GEMMA4", SamplerPresetFamily::Gemma4},
      {"some-e2b-model", SamplerPresetFamily::Gemma4},
      {"Llama-E4B-finetune", SamplerPresetFamily::Gemma4},
      {"light", SamplerPresetFamily::Gemma4},
      {"PRO", SamplerPresetFamily::Gemma4},
      {"gemma-3-4b-it", SamplerPresetFamily::Generic},
      {"lighthouse", SamplerPresetFamily::Generic},
      {"pro-7b", SamplerPresetFamily::Generic},
      {" pro", SamplerPresetFamily::Generic},
      {"", SamplerPresetFamily::Generic},
  };
  for (const auto& [name, family] : cases)
    EXPECT_EQ(model_sampler_presets::detect_model_family(name), family) << name;
}

TEST(SamplerPresets, StopStrings) {
  const std::vector<std::string> gemma = model_sampler_presets::extra_stop_tokens_for_model("gemma-4-E2B");
  ASSERT_EQ(gemma.size(), 3u);
  EXPECT_EQ(gemma[0], "({prompt:");
  EXPECT_EQ(gemma[1], "{prompt:<|\"|>");
  EXPECT_EQ(gemma[2], "<|im_start|>");
  // The lengths guard against a slip in the escaped quotes: "{prompt:" is 8 bytes and the quoted
  // mark after it 5, which makes 13.
  EXPECT_EQ(gemma[0].size(), 9u);
  EXPECT_EQ(gemma[1].size(), 13u);
  EXPECT_EQ(gemma[2].size(), 12u);
  EXPECT_TRUE(model_sampler_presets::extra_stop_tokens_for_model("").empty());
  EXPECT_TRUE(model_sampler_presets::extra_stop_tokens_for_model("qwen2.5-7b").empty());
}

TEST(SamplerPresets, NegativeInstructions) {
  // Here surrounding blanks are ignored and a prefix is enough, so "Gemma3" counts but "my-gemma"
  // does not.
  const std::pair<const char*, bool> cases[] = {
      {"gemma", true}, {"Gemma3", true}, {"  qwen2 \t", true}, {"QWEN", true},
      {"llama", false}, {"phi", false}, {"", false}, {"my-gemma", false},
  };
  for (const auto& [family, honours] : cases)
    EXPECT_EQ(iterative_tool_calling::model_family_honours_negative_instructions(family), honours) << family;
}

}  // namespace
}  // namespace quorva::llm
