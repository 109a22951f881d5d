#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "image/prompt_styles.hpp"

namespace ps = quorva::image::prompt_styles;
using quorva::image::format::ImageModelKind;

namespace {

std::size_t row_of(const ps::PromptStyle& style) { return static_cast<std::size_t>(&style - ps::PROMPT_STYLES.data()); }

}  // namespace

TEST(PromptStyles, TableShape) {
  ASSERT_EQ(ps::PROMPT_STYLES.size(), 16u);
  for (const auto& row : ps::PROMPT_STYLES) EXPECT_NE(row.tag_style, row.prose_style) << row.label;
  EXPECT_EQ(ps::PROMPT_STYLES[0].disliked_tokens.size(), 8u);
  EXPECT_EQ(ps::PROMPT_STYLES[1].disliked_tokens.size(), 6u);
  EXPECT_EQ(ps::PROMPT_STYLES[2].disliked_tokens.back(), "4k");
  EXPECT_TRUE(ps::PROMPT_STYLES[3].disliked_tokens.empty());
  EXPECT_EQ(ps::PROMPT_STYLES[15].match_needle, "");
  EXPECT_EQ(ps::PROMPT_STYLES[15].family, "other");
  int avoid = 0;
  for (const auto& row : ps::PROMPT_STYLES) avoid += row.avoid_example.has_value();
  EXPECT_EQ(avoid, 3);  // rows 0, 5 and 6
}

TEST(PromptStyles, Resolution) {
  struct Case {
    std::optional<std::string> id;
    std::optional<ImageModelKind> kind;
    std::optional<std::string> label;
    std::size_t row;
  };
  const Case cases[] = {
      {"MyModel-SDXL-Turbo.safetensors", std::nullopt, std::nullopt, 0},
      {"flux1-dev-q8", std::nullopt, std::nullopt, 8},
      {"pony-sdxl-merge", std::nullopt, std::nullopt, 4},
      {"v1-5-pruned-emaonly", std::nullopt, std::nullopt, 14},
      {std::nullopt, std::nullopt, "Pony", 5},
      {std::nullopt, std::nullopt, "SDXL 1.0", 4},
      {std::nullopt, std::nullopt, "Illustrious", 15},
      {std::nullopt, std::nullopt, "", 15},
      {std::nullopt, std::nullopt, "   ", 15},
      {std::nullopt, std::nullopt, " SDXL Turbo ", 0},
      {std::nullopt, std::nullopt, "SDXL Lightning", 2},
      {std::nullopt, std::nullopt, "SD 1.5", 13},
      {std::nullopt, std::nullopt, "Stable Diffusion 1.4", 13},
      {std::nullopt, std::nullopt, "NoobAI XL", 4},
      {std::nullopt, std::nullopt, "Flux.1 D", 10},
      {"mystery", ImageModelKind::StableDiffusion, "Pony", 13},
      {"mystery", ImageModelKind::StableDiffusionXl, std::nullopt, 4},
      {"mystery", ImageModelKind::Flux, std::nullopt, 10},
      {"mystery", ImageModelKind::Other, "Pony", 5},
      {"", std::nullopt, std::nullopt, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(row_of(ps::resolve_with_base_model(c.id, c.kind, c.label)), c.row)
        << c.id.value_or("-") << " / " << c.label.value_or("-");
}

TEST(PromptStyles, StyleSectionForTagRowAndQwen) {
  const std::string s = ps::compose_system_prompt("  BASE \n", ps::PROMPT_STYLES[4], "qwen2.5");
  EXPECT_EQ(s,
            "BASE\n\nActive image model: SDXL (family: sdxl).\n"
            "Style: " + std::string(ps::PROMPT_STYLES[4].guidance) + "\n"
            "Soft cap: 400 characters (stay under this \u2014 shorter is fine).\n"
            "Use comma-separated tags. Light weighting allowed (e.g. `(subject:1.1)`). Single line.\n"
            "\nExample of a good prompt for this model:\n" + std::string(ps::PROMPT_STYLES[4].good_example) + "\n");
}

TEST(PromptStyles, StyleSectionProseRemindersOnlyForHonouringFamilies) {
  const auto& turbo = ps::PROMPT_STYLES[0];
  const std::string qwen = ps::compose_system_prompt("b", turbo, " Qwen2.5");
  EXPECT_NE(qwen.find("Write a single natural-language paragraph in flowing prose.\nReminder: prose only"),
            std::string::npos);
  EXPECT_NE(qwen.find("Avoid these disliked tokens / phrases: masterpiece, best quality, ultra detailed, highly "
                      "detailed, 8k, 4k, absurdres, highres.\n"),
            std::string::npos);
  EXPECT_TRUE(qwen.ends_with("\nExample to AVOID for this model:\n" + std::string(*turbo.avoid_example) + "\n"));

  const std::string mistral = ps::compose_system_prompt("b", turbo, "mistral");
  EXPECT_NE(mistral.find("flowing prose.\n\nExample of a good prompt"), std::string::npos);
  EXPECT_EQ(mistral.find("Reminder"), std::string::npos);
  EXPECT_EQ(mistral.find("Avoid these"), std::string::npos);
}

TEST(PromptStyles, Sanitise) {
  const auto list_a = ps::PROMPT_STYLES[0].disliked_tokens;
  struct Case {
    std::string in;
    bool with_tokens;
    std::string want;
  };
  const Case cases[] = {
      {"```text\nPrompt: a cat, 8K, masterpiece\n```", true, "a cat"},
      {"1. a cat\n2) a dog\n3 - a bird", false, "a cat, a dog, a bird"},
      {"\"a cat\"", false, "a cat"},
      {"\"", false, "\""},
      {"'a cat'", false, "a cat"},
      {"# Title\n**bold** scene", false, "Title, bold scene"},
      {"4kids playing", true, "ids playing"},
      {"- a\n* b\n\u2022 c\n+ d\n- - e", false, "a, b, c, d, - e"},
      {"Portrait: a  woman,   lit", false, "a woman,  lit"},
      {"123\n__under__", false, "123, under"},
      {"a,, ,b, , ,", false, "a,b"},
      {" , masterpiece, best quality, fox, 8k ,", true, "fox"},
      {"HIGHRES fox ABSURDRES", true, "fox"},
      {"88kk fox", true, "fox"},
      {"image: prompt: x", false, "prompt: x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ps::sanitise(c.in, c.with_tokens ? list_a : std::span<const std::string_view>{}), c.want) << c.in;
}
