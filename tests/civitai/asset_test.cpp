#include "civitai/asset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorva::civitai::asset {
namespace {

using storage::json::from_text;

// A version answer with `extra` spliced in after its id.
std::string version_with(const std::string& extra) { return R"({"id":7)" + (extra.empty() ? "" : "," + extra) + "}"; }

std::string image_with(const std::string& extra) {
  return version_with(R"("images":[{"url":"https://image.civitai.com/x/1.jpeg")" + (extra.empty() ? "" : "," + extra) +
                      "}]");
}

std::string file_with(const std::string& extra) {
  return version_with(R"("files":[{"id":1)" + (extra.empty() ? "" : "," + extra) + "}]");
}

std::string model_with(const std::string& extra) { return R"({"id":9)" + (extra.empty() ? "" : "," + extra) + "}"; }

TEST(CivitaiReaders, PoliciesNumbersAndRepeatsAsOneTable) {
  struct Case {
    const char* label;
    std::string text;
    bool model;  // read as RawModelDetails, else RawVersion
    bool ok;
  } cases[] = {
      // required
      {"id absent", R"({"name":"v"})", false, false},
      {"id null", R"({"id":null})", false, false},
      {"id 12.0 is not an integer", R"({"id":12.0})", false, false},
      {"id 4201.0", model_with("").replace(6, 1, "4201.0"), true, false},
      {"id -1", R"({"id":-1})", false, false},
      {"id as text", R"({"id":"7"})", false, false},
      {"id at the u64 top", R"({"id":18446744073709551615})", false, true},
      // optional
      {"modelId null", version_with(R"("modelId":null)"), false, true},
      {"modelId fraction", version_with(R"("modelId":1.5)"), false, false},
      {"baseModel a number", version_with(R"("baseModel":1)"), false, false},
      // null-defaulted
      {"files, images and trainedWords null", version_with(R"("files":null,"images":null,"trainedWords":null)"), false,
       true},
      {"name null", version_with(R"("name":null)"), false, true},
      {"files a number", version_with(R"("files":3)"), false, false},
      {"a null inside trainedWords", version_with(R"("trainedWords":["a",null])"), false, false},
      {"a number inside tags", model_with(R"("tags":["a",1])"), true, false},
      {"sizeKB null", file_with(R"("sizeKB":null)"), false, true},
      {"sizeKB fractional", file_with(R"("sizeKB":1536.25)"), false, true},
      {"sizeKB negative", file_with(R"("sizeKB":-3)"), false, true},
      {"downloadCount null", model_with(R"("stats":{"downloadCount":null})"), true, true},
      {"downloadCount -1", model_with(R"("stats":{"downloadCount":-1})"), true, false},
      // defaulted
      {"allowNoCredit null", model_with(R"("allowNoCredit":null)"), true, false},
      {"allowNoCredit absent", model_with(""), true, true},
      {"nsfwLevel null on a model", model_with(R"("nsfwLevel":null)"), true, false},
      {"image nsfwLevel 4294967295", image_with(R"("nsfwLevel":4294967295)"), false, true},
      {"image nsfwLevel 4294967296", image_with(R"("nsfwLevel":4294967296)"), false, false},
      {"image nsfw null", image_with(R"("nsfw":null)"), false, false},
      {"image width 12.5", image_with(R"("width":12.5)"), false, false},
      {"rating an integer", model_with(R"("stats":{"rating":5})"), true, true},
      {"rating beyond f32", model_with(R"("stats":{"rating":1e39})"), true, true},
      // repeats and unknown keys
      {"a repeated listed key", version_with(R"("name":"a","name":"b")"), false, false},
      {"a repeated key in a file", file_with(R"("id":2)"), false, false},
      {"a repeated unlisted key", version_with(R"("x":1,"x":2)"), false, true},
      {"repeats inside meta", image_with(R"("meta":{"Steps":1,"Steps":2})"), false, true},
      {"meta a text", image_with(R"("meta":"Steps: 20")"), false, false},
      {"unknown keys of every kind", version_with(R"("status":"Published","stats":{"a":[1,{"b":null}]},"n":null,"f":1.5)"),
       false, true},
      {"SHA256 null", file_with(R"("hashes":{"SHA256":null,"AutoV2":"AB"})"), false, true},
      {"SHA256 a number", file_with(R"("hashes":{"SHA256":5})"), false, false},
      {"hashes an array", file_with(R"("hashes":["x"])"), false, false},
      {"trailing garbage", R"({"id":1} x)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.model) {
      auto r = from_text<RawModelDetails>(c.text);
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    } else {
      auto r = from_text<RawVersion>(c.text);
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    }
  }
}

TEST(CivitaiReaders, ValuesLandInTheirFields) {
  auto v = from_text<RawVersion>(
      R"({"id":7,"files":null,"images":[{"url":"u","meta":{"Steps":1,"Sampler":"a","Steps":2}}],"trainedWords":null,
          "model":{"name":"M","type":"LORA"}})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE(v->files.empty());
  EXPECT_TRUE(v->trained_words.empty());
  EXPECT_FALSE(v->model_id.has_value());
  EXPECT_FALSE(v->base_model.has_value());
  ASSERT_EQ(v->images.size(), 1u);
  const auto& img = v->images[0];
  EXPECT_EQ(img.nsfw_level, 0u);
  EXPECT_FALSE(img.nsfw);
  ASSERT_TRUE(img.meta.has_value());
  ASSERT_NE(img.meta->find("Steps"), nullptr);
  EXPECT_EQ(img.meta->find("Steps")->pos_int, 2u);  // the last one given
  EXPECT_EQ(img.meta->find("steps"), nullptr);

  auto f = from_text<RawVersion>(file_with(R"("sizeKB":1536.25,"hashes":{"sha256":"ab","AutoV2":"CD"})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->files[0].size_kb, 1536.25);
  ASSERT_TRUE(f->files[0].hashes.has_value());
  EXPECT_FALSE(f->files[0].hashes->sha256.has_value()) << "lower-case sha256 is another key";

  auto s = from_text<RawModelDetails>(model_with(R"("stats":{"rating":1e39}, "allowNoCredit":true)"));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isinf(*s->stats->rating));
  EXPECT_TRUE(s->allow_no_credit);
  EXPECT_FALSE(s->allow_derivatives);
}

TEST(CivitaiReaders, CommercialUseOfEveryKindReadsAndNormalises) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {}},
      {"null", {}},
      {"true", {}},
      {"false", {}},
      {"4", {}},
      {R"({"Image":true})", {}},
      {R"(" Sell ")", {"Sell"}},
      {R"("  ")", {}},
      {R"([" Image ","",3,null,"Rent","Image",["x"]])", {"Image", "Rent", "Image"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<absent>");
    auto m = from_text<RawModelDetails>(c.value ? model_with(std::string(R"("allowCommercialUse":)") + c.value)
                                                : model_with(""));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(normalize_commercial_use(m->allow_commercial_use), c.expected);
  }
  EXPECT_FALSE(from_text<RawModelDetails>(model_with(R"("allowCommercialUse":1,"allowCommercialUse":2)")).has_value());
}

TEST(CivitaiReaders, SearchEnvelopeAndLoraReadings) {
  auto env = from_text<RawSearchEnvelope>(
      R"({"items":[{"id":1,"name":null,"nsfwLevel":3,"modelVersions":[{"images":null},{"id":5}]}],"metadata":{}})");
  ASSERT_TRUE(env.has_value()) << env.error().message;
  ASSERT_EQ(env->items.size(), 1u);
  EXPECT_EQ(env->items[0].nsfw_level, 3u);
  EXPECT_EQ(env->items[0].model_versions.size(), 2u);
  EXPECT_FALSE(from_text<RawSearchEnvelope>(R"({"metadata":{}})").has_value());
  EXPECT_FALSE(from_text<RawSearchEnvelope>(R"({"items":null})").has_value());

  EXPECT_TRUE(from_text<RawLoraModel>(R"({"name":"x"})").has_value());
  EXPECT_FALSE(from_text<RawLoraModel>(R"({"tags":null})").has_value());
  EXPECT_FALSE(from_text<RawLoraModel>(R"({"tags":["a"],"tags":["b"]})").has_value());
  auto img = from_text<RawLoraImage>(R"({"meta":{"a":1,"a":"two"},"url":"x"})");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->meta->find("a")->string, "two");
  auto arr = from_text<RawLoraImage>(R"([{"Steps":20}])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->meta->find("Steps")->pos_int, 20u);
  auto none = from_text<RawLoraImage>(R"({"meta":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->meta.has_value());
}

TEST(CivitaiKinds, ParseAndLists) {
  for (const char* t : {"LoRA", "LORA", "lora"}) EXPECT_EQ(CivitaiType::parse(t), CivitaiType::Lora) << t;
  for (const char* t : {"Checkpoint", "MODEL", "model"}) EXPECT_EQ(CivitaiType::parse(t), CivitaiType::Checkpoint) << t;
  for (const char* t : {" lora", "loras", "lyco", "", "LoRA\n"}) EXPECT_FALSE(CivitaiType::parse(t).has_value()) << t;

  const auto from_bridge = kinds_from_json(nlohmann::json::parse(R"([3, null, "embedding", "lora", {"k":"lora"}])"));
  EXPECT_EQ(from_bridge, std::vector<CivitaiType>{CivitaiType::Lora});
  EXPECT_TRUE(kinds_from_json(nlohmann::json("lora")).empty());
  const std::vector<std::string> texts{"Checkpoint", "x", "lora", "checkpoint"};
  EXPECT_EQ(kinds_from_texts(texts),
            (std::vector<CivitaiType>{CivitaiType::Checkpoint, CivitaiType::Lora, CivitaiType::Checkpoint}));
}

RawFile raw_file(std::optional<std::string> sha, double size_kb) {
  RawFile f;
  f.id = 1;
  f.size_kb = size_kb;
  if (sha) f.hashes = RawHashes{sha};
  return f;
}

TEST(CivitaiConversions, DigestsAndSizes) {
  const std::string upper(64, 'A');
  struct Digest {
    std::optional<std::string> given;
    std::optional<std::string> expected;
  } digests[] = {
      {upper, std::string(64, 'a')},
      {"0123456789ABCDEFabcdef" + std::string(42, '0'), "0123456789abcdefabcdef" + std::string(42, '0')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {" " + std::string(63, 'a'), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& d : digests) EXPECT_EQ(file_from_raw(raw_file(d.given, 0)).sha256_hex, d.expected);

  // The CRC-32 a catalog lists beside (or without) the SHA-256: 8 hex digits, lower-cased.
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> expected;
  } crcs[] = {
      {"4D3BC6B4", "4d3bc6b4"}, {"0a0b0c0d", "0a0b0c0d"}, {"4D3BC6B", std::nullopt},
      {"4D3BC6B45", std::nullopt}, {"4D3BC6BG", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : crcs) {
    RawFile f = raw_file(std::nullopt, 0);
    f.hashes = RawHashes{};
    f.hashes->crc32 = c.given;
    const auto out = file_from_raw(std::move(f));
    EXPECT_EQ(out.crc32_hex, c.expected);
    EXPECT_FALSE(out.sha256_hex);
  }

  struct Size {
    double kib;
    std::uint64_t bytes;
  } sizes[] = {{1, 1024},          {0.5, 512},      {1.0004, 1024}, {1.0 / 2048, 1}, {-5, 0},
               {0, 0},             {1536.25, 1573120}, {1e300, 18446744073709551615ull},
               {18014398509481984.0, 18446744073709551615ull},  // exactly 2^64 bytes
               {std::nan(""), 0}};
  for (const auto& s : sizes) EXPECT_EQ(file_from_raw(raw_file(std::nullopt, s.kib)).size_bytes, s.bytes) << s.kib;

  RawFile f = raw_file(std::nullopt, 0);
  f.name = "../../evil name.safetensors";
  f.download_url = "https://civitai.com/api/download/models/1?type=Model";
  f.type = "Model";
  f.metadata = RawFileMeta{"SafeTensor"};
  const auto out = file_from_raw(f);
  EXPECT_EQ(out.name, "../../evil name.safetensors") << "kept as data, as the catalog sent it";
  EXPECT_EQ(out.download_url, f.download_url);
  EXPECT_EQ(out.format, "SafeTensor");
}

RawImage raw_image(std::string url, std::uint32_t level = 1, bool nsfw = false,
                   std::optional<std::string> type = std::nullopt) {
  RawImage i;
  i.url = std::move(url);
  i.width = 10;
  i.height = 20;
  i.nsfw_level = level;
  i.nsfw = nsfw;
  i.type = std::move(type);
  return i;
}

TEST(CivitaiConversions, TheImageTest) {
  const std::string host = "https://image.civitai.com/";
  struct Case {
    const char* label;
    RawImage image;
    std::optional<std::string> kept;
    bool nsfw = false;
  } cases[] = {
      {"a still picture, rewritten to 900 pixels", raw_image(host + "a/original=true/1.jpeg"), host + "a/width=900/1.jpeg"},
      {"every occurrence rewritten", raw_image(host + "original=true/original=true/x"),
       host + "width=900/original=true/x"},  // overlapping: the second starts inside the first replacement
      {"two occurrences", raw_image(host + "a/original=true/b/original=true/c"), host + "a/width=900/b/width=900/c"},
      {"video by type", raw_image(host + "a.jpeg", 1, false, "Video"), std::nullopt},
      {"video by ending, in capitals, before a query", raw_image(host + "a/clip.MP4?token=1"), std::nullopt},
      {"webm", raw_image(host + "a.webm"), std::nullopt},
      {"mov", raw_image(host + "a.mov"), std::nullopt},
      {".mp4 only in the query", raw_image(host + "a.jpeg?x=.mp4"), host + "a.jpeg?x=.mp4"},
      {"another host", raw_image("https://cdn.example.org/a.jpeg"), std::nullopt},
      {"a host that only starts the same", raw_image("https://image.civitai.com.evil.example/a.jpeg"), std::nullopt},
      {"plain http", raw_image("http://image.civitai.com/a.jpeg"), std::nullopt},
      {"leading spaces, trimmed", raw_image("   " + host + "a.jpeg\u3000"), host + "a.jpeg"},
      {"a control character", raw_image(host + "a\x01.jpeg"), std::nullopt},
      {"a C1 control character", raw_image(host + "a\xC2\x85" "b.jpeg"), std::nullopt},
      {"only white space", raw_image("   "), std::nullopt},
      {"nsfwLevel 4", raw_image(host + "n.jpeg", 4), host + "n.jpeg", true},
      {"nsfwLevel 3", raw_image(host + "n.jpeg", 3), host + "n.jpeg", false},
      {"nsfw flag", raw_image(host + "n.jpeg", 1, true), host + "n.jpeg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = image_from_raw(c.image, host);
    ASSERT_EQ(got.has_value(), c.kept.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, *c.kept);
    EXPECT_EQ(got->nsfw, c.nsfw);
    EXPECT_EQ(got->width, 10u);
  }
  RawImage no_url;
  EXPECT_FALSE(image_from_raw(no_url, host).has_value());
}

TEST(CivitaiConversions, VersionsKeepEightImagesTrimWordsAndAggregateBeforeFiltering) {
  RawVersion v;
  v.id = 3;
  for (int i = 0; i < 10; ++i) v.images.push_back(raw_image(fmt::format("https://image.civitai.com/{}", i)));
  auto out = version_from_raw(v);
  ASSERT_EQ(out.images.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.images[i].url, "https://image.civitai.com/" + std::to_string(i));

  RawVersion videos;
  videos.id = 4;
  for (int i = 0; i < 3; ++i) {
    auto img = raw_image("https://image.civitai.com/v.mp4", 1, false, "video");
    img.meta = ImageMeta{};
    img.meta->members.emplace_back("Steps", storage::json::parse("25").value());
    videos.images.push_back(img);
  }
  videos.trained_words = {" glowing ", "", "  ", "glowing"};
  videos.model = RawNestedModel{"   "};
  auto vout = version_from_raw(videos);
  EXPECT_TRUE(vout.images.empty());
  ASSERT_TRUE(vout.recommended.has_value());
  EXPECT_EQ(vout.recommended->steps, 25u);
  EXPECT_EQ(vout.trained_words, (std::vector<std::string>{"glowing", "glowing"}));
  EXPECT_FALSE(vout.model_name.has_value());
  EXPECT_EQ(command_json(vout).find("model_name"), std::string::npos);

  RawVersion named;
  named.model = RawNestedModel{" Glow "};
  EXPECT_EQ(version_from_raw(named).model_name, "Glow");
}

TEST(CivitaiWriters, NullVersusOmittedInBothForms) {
  CivitaiVersion v;
  v.id = 1;
  v.name = "v";
  const std::string bare = command_json(v);
  EXPECT_EQ(bare, R"({"id":1,"name":"v","base_model":null,"files":[],"recommended":null,"images":[],"trained_words":[]})");
  v.model_id = 9;
  v.model_name = "M";
  v.base_model = "SDXL 1.0";
  v.files.push_back(CivitaiFile{2, "f", 3, std::nullopt, "https://x", "Model", std::nullopt});
  v.images.push_back(CivitaiImage{"https://image.civitai.com/a", std::nullopt, 5, true});
  EXPECT_EQ(command_json(v),
            R"({"id":1,"model_id":9,"name":"v","base_model":"SDXL 1.0","files":[{"id":2,"name":"f","size_bytes":3,)"
            R"("sha256_hex":null,"download_url":"https://x","type":"Model","format":null}],"recommended":null,)"
            R"("images":[{"url":"https://image.civitai.com/a","width":null,"height":5,"nsfw":true}],)"
            R"("model_name":"M","trained_words":[]})");
  const auto frame = frame_value(v);
  EXPECT_TRUE(frame.contains("model_id"));
  EXPECT_TRUE(frame["files"][0]["sha256_hex"].is_null());

  CivitaiModelDetails m;
  m.id = 5;
  m.type = "LORA";
  EXPECT_EQ(command_json(m), R"({"id":5,"name":"","description":null,"type":"LORA","tags":[],"creator":null,"versions":[]})");
  m.stats = CivitaiStats{10, 4.8f, std::nullopt};
  m.license = CivitaiLicense{true, false, true, {"Image"}};
  EXPECT_EQ(command_json(m),
            R"({"id":5,"name":"","description":null,"type":"LORA","tags":[],"creator":null,"versions":[],)"
            R"("stats":{"download_count":10,"rating":4.8},"license":{"allow_no_credit":true,"allow_derivatives":false,)"
            R"("allow_different_license":true,"allow_commercial_use":["Image"]}})");
  EXPECT_EQ(frame_value(m)["stats"].dump(), R"({"download_count":10,"rating":4.800000190734863})");

  CivitaiStats inf{1, std::numeric_limits<float>::infinity(), 2};
  EXPECT_EQ(command_json(inf), R"({"download_count":1,"rating":null,"thumbs_up_count":2})");
  EXPECT_TRUE(frame_value(inf)["rating"].is_null());

  CivitaiSearchHit hit{1, "n", "Checkpoint", std::nullopt, 0, 4.8f, std::nullopt, 31};
  EXPECT_EQ(command_json(hit),
            R"({"id":1,"name":"n","type":"Checkpoint","creator":null,"downloads":0,"rating":4.8,"primary_thumb_url":null,"nsfw_level":31})");
  hit.rating.reset();
  EXPECT_TRUE(frame_value(hit)["rating"].is_null());
}

}  // namespace
}  // namespace quorva::civitai::asset
