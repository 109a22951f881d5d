/*
 * Checks how two small configuration records are read from JSON and written back, including the
 * exact wording of their errors.
 */
#include <gtest/gtest.h>

#include "config/image_lora_binding.hpp"
#include "config/vram_swap.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;
using vram_swap::VramSwapMode;

TEST(ImageLoraBinding, ReadAndWrite) {
  auto b = json::from_text<ImageLoraBinding>(R"({"id": "detail", "extra": [1]})");
  ASSERT_TRUE(b);
  // The weight may be left out and is then 1.0, while the id is required.
  EXPECT_EQ(*b, (ImageLoraBinding{"detail", 1.0f}));
  EXPECT_EQ(json::to_compact(ImageLoraBinding{"x", 0.7f}), R"({"id":"x","weight":0.7})");
  auto missing = json::from_text<ImageLoraBinding>(R"({"weight": 1})");
  ASSERT_FALSE(missing);
  // Column 13 is the closing brace, where the lack of the field becomes certain.
  EXPECT_EQ(missing.error().message, "missing field `id` at line 1 column 13");
  auto huge = json::from_value<ImageLoraBinding>(nlohmann::json::parse(R"({"id": "x", "weight": 1e39})"));
  ASSERT_FALSE(huge);
  // 1e39 exceeds the float range of about 3.4e38. Reading from a parsed value gives no line or
  // column.
  EXPECT_EQ(huge.error().message, "invalid value: floating point `1e39`, expected a finite f32");
}

TEST(VramSwapMode, ReadAndWrite) {
  json::Reader rd(json::Source::value);
  auto read = [&](const char* text) { return vram_swap::read(rd, json::from_value(nlohmann::json::parse(text))); };
  EXPECT_EQ(read(R"("auto")"), VramSwapMode::auto_);
  EXPECT_EQ(read(R"("force_coexist")"), VramSwapMode::force_coexist);
  // Besides a plain string, a one-member object with a null value names a mode.
  EXPECT_EQ(read(R"({"force_swap": null})"), VramSwapMode::force_swap);
  EXPECT_EQ(read(R"("Auto")").error().message,
            "unknown variant `Auto`, expected one of `auto`, `force_coexist`, `force_swap`");
  EXPECT_EQ(read("1").error().message, "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(vram_swap::to_string(VramSwapMode::force_swap), "force_swap");
}

}  // namespace
}  // namespace quorva::config
