/*
 * Pins the text form of a sidecar record without touching the disk. encode_sidecar must write a
 * fixed layout, and decode_sidecar must accept what it wrote along with looser input, yet refuse a
 * text outright when a known key has a wrong type or the id is absent. Both report failure through
 * an empty result, so the tests check that before using the value.
 */
#include "llm/server/sidecar.hpp"

#include <gtest/gtest.h>

namespace quorva::llm::server::sidecar {
namespace {

// Fills all eleven keys with something other than an absent value, so a field dropped by either
// direction breaks the round trip.
ModelSidecar full() {
  ModelSidecar s;
  s.id = "bartowski-Qwen2.5-7B-Instruct-GGUF-Qwen2.5-7B-Instruct-Q4_K_M.gguf";
  s.repo = "bartowski/Qwen2.5-7B-Instruct-GGUF";
  s.family = "qwen";
  // Larger than 4,294,967,295, so a size squeezed into 32 bits would not survive.
  s.size_bytes = 4'683'073'184;
  s.mmproj_path = "/models/mmproj-Qwen2.5-f16.gguf";
  s.vision_embedded = false;
  s.thinking_supported = true;
  s.audio_supported = false;
  // The quotes need escaping and the check mark is not ASCII, so the label tests both on the way
  // out and back.
  s.user_label = "My \"Qwen\" ✓";
  SamplingConfig c;
  c.temperature = 0.7f;
  c.top_p = 0.9f;
  c.top_k = 40;
  c.max_tokens = 512;
  c.stop = std::vector<std::string>{"</s>"};
  s.sampling_overrides = c;
  RuntimeOverrides o;
  o.context_length = 8192;
  o.flash_attention = true;
  s.runtime_overrides = o;
  return s;
}

TEST(ModelSidecarRecord, WritesElevenKeysPrettyWithoutTrailingNewline) {
  ModelSidecar s;
  s.id = "model";
  auto text = encode_sidecar(s);
  ASSERT_TRUE(text);
  // The whole text is compared, which fixes key order, two-space indentation and the missing final
  // line feed. Unset optionals are written as null rather than left out.
  EXPECT_EQ(*text,
            "{\n"
            "  \"id\": \"model\",\n"
            "  \"repo\": null,\n"
            "  \"family\": null,\n"
            "  \"size_bytes\": 0,\n"
            "  \"mmproj_path\": null,\n"
            "  \"vision_embedded\": false,\n"
            "  \"thinking_supported\": null,\n"
            "  \"audio_supported\": null,\n"
            "  \"user_label\": null,\n"
            "  \"sampling_overrides\": null,\n"
            "  \"runtime_overrides\": null\n"
            "}");
}

TEST(ModelSidecarRecord, RoundTrip) {
  const ModelSidecar s = full();
  auto text = encode_sidecar(s);
  ASSERT_TRUE(text);
  // The field is a float. Widened to double, 0.7f would print as about 0.69999999, so the encoder
  // has to write the short form.
  EXPECT_NE(text->find("\n  \"sampling_overrides\": {\n    \"temperature\": 0.7,"), std::string::npos) << *text;
  EXPECT_EQ(decode_sidecar(*text), s);
}

TEST(ModelSidecarRecord, ReadingIsLenientOnOrderAndUnknownKeys) {
  // The id comes after other keys, and the unknown key holds a nested object that must be skipped
  // whole.
  auto s = decode_sidecar(R"({"user_label": "x", "extra": {"a": [1, 2]}, "id": "m", "mmproj_path": "/p/mm.gguf"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "m");
  EXPECT_EQ(s->user_label, "x");
  EXPECT_EQ(s->mmproj_path, std::filesystem::path("/p/mm.gguf"));
  EXPECT_EQ(s->size_bytes, 0u);
  EXPECT_FALSE(s->vision_embedded);
  EXPECT_EQ(s->repo, std::nullopt);
  // Rewriting drops the unknown key.
  EXPECT_EQ(encode_sidecar(*s)->find("extra"), std::string::npos);
}

TEST(ModelSidecarRecord, UnreadableTexts) {
  // The cases differ from readable texts by one fault each. 18446744073709551616 is one more than
  // a 64-bit unsigned size can hold, a null is refused for the plain bool, and the last text ends
  // a string in the middle of a character. An empty sampling_overrides object is refused too,
  // unlike an empty runtime_overrides.
  const char* cases[] = {
      "",
      "{",
      "null",
      "[]",
      "\"id\"",
      R"({})",
      R"({"repo": "r"})",
      R"({"id": null})",
      R"({"id": 5})",
      R"({"id": "a", "id": "b"})",
      R"({"id": "a", "size_bytes": -1})",
      R"({"id": "a", "size_bytes": 1.5})",
      R"({"id": "a", "size_bytes": 18446744073709551616})",
      R"({"id": "a", "vision_embedded": null})",
      R"({"id": "a", "vision_embedded": "true"})",
      R"({"id": "a", "thinking_supported": 1})",
      R"({"id": "a", "mmproj_path": 3})",
      R"({"id": "a", "sampling_overrides": {}})",
      R"({"id": "a", "sampling_overrides": {"temperature": 1, "top_p": 1, "top_k": -1, "max_tokens": 1}})",
      R"({"id": "a", "runtime_overrides": {"context_length": "big"}})",
      R"({"id": "a"} trailing)",
      "{\"id\": \"caf\xC3\"}",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_sidecar(text)) << text;
}

TEST(ModelSidecarRecord, NullsAndNestedRecordsRead) {
  // The size is the largest 64-bit unsigned value, one below the refused one, and top_k is at 0
  // where -1 is refused.
  auto s = decode_sidecar(R"({"id": "a", "repo": null, "family": "Gemma-3", "size_bytes": 18446744073709551615,
    "thinking_supported": false, "audio_supported": null,
    "sampling_overrides": {"temperature": 0.5, "top_p": 1, "top_k": 0, "max_tokens": 100},
    "runtime_overrides": {}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->family, "Gemma-3");
  EXPECT_EQ(s->size_bytes, 18446744073709551615u);
  EXPECT_EQ(s->thinking_supported, false);
  EXPECT_EQ(s->audio_supported, std::nullopt);
  ASSERT_TRUE(s->sampling_overrides);
  EXPECT_EQ(s->sampling_overrides->max_tokens, 100u);
  // An empty object gives a present record with default values, which is not the same as null: an
  // empty optional would fail this comparison.
  EXPECT_EQ(s->runtime_overrides, RuntimeOverrides{});
}

TEST(ModelSidecarRecord, TextsThatAreNotUtf8AreNotEncoded) {
  ModelSidecar s;
  s.id = "m";
  s.mmproj_path = std::filesystem::path("/models/mm\xFF.gguf");
  EXPECT_FALSE(encode_sidecar(s));
  // Clears the bad path first, so the next refusal can come only from the label.
  s.mmproj_path.reset();
  s.user_label = "bad\xC3";
  EXPECT_FALSE(encode_sidecar(s));
  s.user_label = "ok";
  EXPECT_TRUE(encode_sidecar(s));
}

}  // namespace
}  // namespace quorva::llm::server::sidecar
