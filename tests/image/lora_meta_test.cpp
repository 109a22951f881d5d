/*
 * Covers the path of LoRA metadata from raw version JSON to the sidecar file beside the model.
 * cook_version() cleans the raw record, sidecar_from() merges the result with an optional model
 * record, and the write and read functions carry it to disk and back. The tests fix the cleaning
 * limits and the difference between fields that may be missing and input that makes a whole record
 * unreadable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/lora_meta.hpp"
#include "image/image_test_home.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
namespace lm = quorva::image::lora_meta;
using quorva::testing::ImageHome;
using quorva::testing::read_file;
using quorva::testing::write_file;
using ::testing::ElementsAre;

namespace {

// A parse failure is recorded as a test failure with its message, and an empty record is cooked
// instead, so the caller still gets a value and the test goes on.
lm::CookedLoraVersion cook(const std::string& version_json) {
  auto raw = json::from_text<lm::RawLoraVersion>(version_json);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().message);
  return lm::cook_version(raw ? std::move(*raw) : lm::RawLoraVersion{});
}

std::string image_with_prompt(const std::string& prompt_json) { return R"({"meta":{"prompt":)" + prompt_json + "}}"; }

}  // namespace

TEST(CookVersion, TriggerWords) {
  // Words are trimmed and blank ones dropped. The JSON escape becomes a real tab, and a word with
  // a control character inside is dropped too. Duplicates stay, so "word" appears twice.
  const auto v = cook(R"({"id":1,"trainedWords":["  word  ",""," ","tab\there","word"]})");
  EXPECT_THAT(v.trigger_words, ElementsAre("word", "word"));
}

TEST(CookVersion, SamplePrompts) {
  // Unlike trigger words, repeated prompts are dropped. Images without a usable text prompt are
  // skipped, and the list stops at three, so "d" is left out.
  const auto v = cook(R"({"id":1,"images":[)" + image_with_prompt(R"("a")") + "," + image_with_prompt(R"("a")") + "," +
                      image_with_prompt(R"("   ")") + "," + R"({"meta":{"prompt":5}},{"meta":{}},{"meta":null},{},)" +
                      image_with_prompt(R"("b")") + "," + image_with_prompt(R"("c")") + "," +
                      image_with_prompt(R"("d")") + "]}");
  EXPECT_THAT(v.sample_prompts, ElementsAre("a", "b", "c"));

  const auto joined = cook(R"({"id":1,"images":[)" + image_with_prompt(R"("two\nwords")") + "]}");
  // The line break is removed and not replaced by a space, which joins the two words.
  EXPECT_THAT(joined.sample_prompts, ElementsAre("twowords"));
  const auto cut = cook(R"({"id":1,"images":[)" + image_with_prompt("\"" + std::string(2500, 'x') + "\"") + "]}");
  // 2500 characters are cut to 2000; the prompt is shortened, not dropped.
  ASSERT_EQ(cut.sample_prompts.size(), 1u);
  EXPECT_EQ(cut.sample_prompts[0], std::string(2000, 'x'));
}

TEST(CookVersion, DescriptionMarkupEntitiesAndWhiteSpace) {
  struct Case {
    const char* html;
    std::optional<std::string> want;
  };
  // Inline tags and comments leave a space, while paragraph, line-break and list tags leave a
  // newline; runs shrink, so four breaks give two newlines. Entities are decoded after the markup
  // is gone and the ampersand comes first, so "&amp;lt;tag&amp;gt;" ends as a literal "<tag>" that
  // is not stripped. Unknown entities stay as written, an unclosed tag is cut to the end, and a
  // text with nothing left gives no description.
  const Case cases[] = {
      {"<p>Hello&nbsp;<b>world</b></p><p>Line 2</p>", "Hello world \n\nLine 2"},
      {"a<br><br><br><br>b", "a\n\nb"},
      {"<p> </p>\n<div>\t</div>", std::nullopt},
      {"1 > 0 <span", "1 > 0"},
      {"x <b class=\"y\">bold</b> z", "x bold z"},
      {"&amp;lt;tag&amp;gt; &quot;q&quot; &#39;s&apos; &copy;", "<tag> \"q\" 's' &copy;"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC<BR/>ok", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\nok"},
      {"a<!-- note -->b<  / LI  class=x>c", "a b\nc"},
      {"a \n  b", "a \nb"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    lm::RawLoraVersion raw;
    raw.id = 1;
    raw.description = c.html;
    EXPECT_EQ(lm::cook_version(raw).description, c.want) << c.html;
  }
  lm::RawLoraVersion long_one;
  long_one.description = std::string(5000, 'y');
  EXPECT_EQ(lm::cook_version(long_one).description, std::string(4000, 'y'));
}

TEST(CookVersion, IdsAndBaseModel) {
  auto v = cook(R"({"id":5,"modelId":9,"baseModel":" SD 1.5 ","x":{"y":1}})");
  EXPECT_EQ(v.id, 5u);
  EXPECT_EQ(v.model_id, 9u);
  // A base model with visible text keeps its outer spaces; only an entirely blank one becomes
  // absent.
  EXPECT_EQ(v.base_model, " SD 1.5 ");
  v = cook(R"({"id":5,"modelId":null,"baseModel":"  "})");
  EXPECT_FALSE(v.model_id);
  EXPECT_FALSE(v.base_model);
  // A null is accepted for modelId but not for the lists, and a record without id is refused.
  EXPECT_FALSE(json::from_text<lm::RawLoraVersion>(R"({"id":5,"trainedWords":null})"));
  EXPECT_FALSE(json::from_text<lm::RawLoraVersion>(R"({"id":5,"images":null})"));
  EXPECT_FALSE(json::from_text<lm::RawLoraVersion>(R"({"modelId":5})"));
}

TEST(LoraSidecarFile, RoundTripAndReadRules) {
  ImageHome h;
  const auto lora = h.lora("style.safetensors");
  // The braces fill the fields by position, so a change in the order of the struct's fields
  // changes what this means.
  const lm::LoraSidecar s{3, 4, "SDXL 1.0", {"tw"}, {"p1", "p2"}, "desc", {"t"}, "Style"};
  ASSERT_TRUE(lm::write_lora_sidecar(lora, s));
  EXPECT_EQ(lm::lora_meta_path_for(lora), h.loras() / "style.quorva-lora-meta.json");
  EXPECT_EQ(lm::read_lora_sidecar(h.paths(), "style"), s);
  // The file on disk is indented by two spaces, while the compact form below shows that empty
  // fields are written too.
  EXPECT_TRUE(read_file(h.loras() / "style.quorva-lora-meta.json").starts_with("{\n  \"civitai_model_id\": 3,\n"));
  EXPECT_EQ(json::to_compact(lm::LoraSidecar{}),
            R"({"civitai_model_id":0,"civitai_version_id":0,"base_arch":"","trigger_words":[],"sample_prompts":[],)"
            R"("description":"","tags":[],"model_name":""})");

  const auto file = h.loras() / "style.quorva-lora-meta.json";
  // Each of these spoils the whole sidecar: a missing version id, a null list, and a number in a
  // list of strings. An unknown key is ignored, and lists left out come back empty.
  write_file(file, R"({"civitai_model_id":3,"tags":[]})");
  EXPECT_FALSE(lm::read_lora_sidecar(h.paths(), "style"));
  write_file(file, R"({"civitai_model_id":3,"civitai_version_id":4,"tags":null})");
  EXPECT_FALSE(lm::read_lora_sidecar(h.paths(), "style"));
  write_file(file, R"({"civitai_model_id":3,"civitai_version_id":4,"trigger_words":[1]})");
  EXPECT_FALSE(lm::read_lora_sidecar(h.paths(), "style"));
  write_file(file, R"({"civitai_model_id":3,"civitai_version_id":4,"extra":true})");
  const auto partial = lm::read_lora_sidecar(h.paths(), "style");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->tags.empty());
  EXPECT_FALSE(lm::read_lora_sidecar(h.paths(), "ghost"));
  // A bare file name has no parent folder, so the path is built on "./"; path comparison does not
  // treat that as equal to the plain name.
  EXPECT_EQ(lm::lora_meta_path_for("x.pt"), std::filesystem::path("./x.quorva-lora-meta.json"));
}

TEST(LoraSidecarFile, FilledFromCookedVersionAndModel) {
  lm::CookedLoraVersion v{8, std::nullopt, {"a"}, {"p"}, std::nullopt, std::nullopt};
  auto s = lm::sidecar_from(v, nullptr);
  // Absent ids become 0 and absent texts become empty. Without a model record there are no tags
  // and no name.
  EXPECT_EQ(s, (lm::LoraSidecar{0, 8, "", {"a"}, {"p"}, "", {}, ""}));
  quorva::civitai::asset::RawLoraModel model;
  // Tag 0 is blank and tag 1 holds a control character, so both are dropped. That leaves t2 to
  // t24, 23 tags, and the cap of 20 ends the list at t21.
  for (int i = 0; i < 25; ++i) model.tags.push_back(i == 0 ? " " : i == 1 ? "bad\x01" : " t" + std::to_string(i) + " ");
  model.name = "  Name ";
  s = lm::sidecar_from(v, &model);
  ASSERT_EQ(s.tags.size(), 20u);
  EXPECT_EQ(s.tags.front(), "t2");
  EXPECT_EQ(s.tags.back(), "t21");
  EXPECT_EQ(s.model_name, "Name");
}
