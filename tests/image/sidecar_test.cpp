/*
 * Checks the JSON files kept beside models and LoRAs, and the rules for catalog download URLs and
 * file names. The sidecar tests create a model in a fresh ImageHome, write a sidecar through the
 * library or as raw text, then read it back and often compare the bytes or the folder listing too.
 * The model file has to come first, since lookups by id fail without it. Damaged user defaults and
 * Civitai sidecars read as no value, while damaged overrides read as an empty record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "image/endpoints.hpp"
#include "image/sidecar.hpp"
#include "image/image_test_home.hpp"
#include "storage/json.hpp"

namespace fs = std::filesystem;
namespace json = quorva::storage::json;
namespace sc = quorva::image::sidecar;
using quorva::image::state::ImageGenerationDefaults;
using quorva::testing::ImageHome;
using quorva::testing::read_file;
using quorva::testing::write_file;

namespace {

// Sorted because directory_iterator promises no order. Subfolders are listed too, and a leftover
// temporary file would show up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(UserDefaultsSidecar, ReadRulesAndWriteForms) {
  ImageHome h;
  h.model("m.safetensors");
  EXPECT_FALSE(sc::read_user_defaults(h.paths(), "m"));
  // The same record without a scheduler reads as no value, so a partial file is refused as a whole
  // and not filled up with defaults. Once the scheduler is there, a null negative prompt simply
  // reads as absent.
  write_file(h.models() / "m.quorva-defaults.json",
             R"({"width":512,"height":512,"steps":20,"cfg_scale":7,"sampler":"euler_a"})");
  EXPECT_FALSE(sc::read_user_defaults(h.paths(), "m"));  // no scheduler
  write_file(h.models() / "m.quorva-defaults.json",
             R"({"width":512,"height":512,"steps":20,"cfg_scale":7,"sampler":"euler_a","scheduler":"default","negative_prompt":null})");
  auto d = sc::read_user_defaults(h.paths(), "m");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->negative_prompt);

  ImageGenerationDefaults want{768, 640, 25, 5.5F, "heun", "karras", "blurry"};
  ASSERT_TRUE(sc::write_user_defaults(h.paths(), "m", want));
  EXPECT_EQ(sc::read_user_defaults(h.paths(), "m"), want);
  // Pins the form on disk: two-space indentation with the width first.
  EXPECT_TRUE(read_file(h.models() / "m.quorva-defaults.json").starts_with("{\n  \"width\": 768,"));
  // Writing an empty optional removes the file, which is how a user's defaults are reset.
  ASSERT_TRUE(sc::write_user_defaults(h.paths(), "m", std::nullopt));
  EXPECT_FALSE(fs::exists(h.models() / "m.quorva-defaults.json"));
  EXPECT_TRUE(sc::write_user_defaults(h.paths(), "m", std::nullopt));  // nothing to remove: success

  const auto missing = sc::write_user_defaults(h.paths(), "ghost", want);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "image model not found");
  // Even a removal needs an installed model. The success for "nothing to remove" above holds only
  // when the model exists and just its sidecar is missing.
  EXPECT_FALSE(sc::write_user_defaults(h.paths(), "ghost", std::nullopt));
  EXPECT_THAT(names_in(h.models()), ::testing::ElementsAre("m.safetensors"));
}

TEST(CivitaiSidecarFile, ReadRules) {
  ImageHome h;
  h.model("m.ckpt");
  const fs::path file = h.models() / "m.quorva-meta.json";
  struct Case {
    const char* text;
    bool reads;
  };
  // "recommended" must be present and an object, though it may be empty. Ids must be whole and not
  // negative: 18446744073709551615, the largest unsigned 64-bit value, still reads, and so does 0.
  // Unknown keys are ignored, but a repeated key or one bad value inside "recommended" rejects the
  // whole file.
  const Case cases[] = {
      {R"({"civitai_version_id":2,"civitai_model_id":1,"recommended":{}})", true},
      {R"({"civitai_version_id":2,"civitai_model_id":1})", false},
      {R"({"civitai_version_id":2,"civitai_model_id":1,"recommended":null})", false},
      {R"({"civitai_version_id":2,"civitai_model_id":-1,"recommended":{}})", false},
      {R"({"civitai_version_id":2.5,"civitai_model_id":1,"recommended":{}})", false},
      {R"({"civitai_version_id":18446744073709551615,"civitai_model_id":0,"base_model":null,"x":1,"recommended":{}})", true},
      {R"({"civitai_version_id":2,"civitai_version_id":3,"civitai_model_id":1,"recommended":{}})", false},
      {R"({"civitai_version_id":2,"civitai_model_id":1,"recommended":{"steps":-3}})", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the reader must go back to disk on each call and may
    // not keep an earlier result.
    write_file(file, c.text);
    EXPECT_EQ(sc::read_civitai_sidecar_for_model(h.paths(), "m").has_value(), c.reads) << c.text;
  }
  EXPECT_FALSE(sc::read_civitai_sidecar_for_model(h.paths(), "ghost"));
}

TEST(CivitaiSidecarFile, RoundTripsWithAndWithoutRecommendation) {
  ImageHome h;
  const auto model = h.model("m.safetensors");
  // The version id comes before the model id in this positional form. The bare record below shows
  // it: {9, 0, ...} is written as version 9 and model 0.
  sc::CivitaiSidecar full{7, 3, "SDXL 1.0", "Juggernaut", {}};
  full.recommended.cfg_scale = 6.5F;
  full.recommended.sampler = "DPM++ 2M";
  full.recommended.width = 832;
  ASSERT_TRUE(sc::write_civitai_sidecar(model, full));
  EXPECT_EQ(sc::read_civitai_sidecar_for_model(h.paths(), "m"), full);
  EXPECT_EQ(sc::read_recommended_settings(h.paths(), "m"), full.recommended);

  // A sidecar written with nothing recommended (as the download jobs store it) reads back; its catalog data
  // is not lost.
  const sc::CivitaiSidecar bare{9, 0, std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(sc::write_civitai_sidecar(model, bare));
  const std::string text = read_file(h.models() / "m.quorva-meta.json");
  // The exact text matters. The two optional labels are left out when unset, whereas the five
  // recommended settings are written as null. An unset recommended width gets no key at all, and
  // the file ends without a newline.
  EXPECT_EQ(text,
            "{\n  \"civitai_version_id\": 9,\n  \"civitai_model_id\": 0,\n  \"recommended\": {\n    \"cfg_scale\": "
            "null,\n    \"steps\": null,\n    \"sampler\": null,\n    \"scheduler\": null,\n    \"clip_skip\": null\n  "
            "}\n}");
  EXPECT_EQ(sc::read_civitai_sidecar_for_model(h.paths(), "m"), bare);
}

TEST(OverridesSidecar, ReadRules) {
  ImageHome h;
  h.model("m.gguf");
  const fs::path file = h.models() / "m.image_overrides.json";
  EXPECT_FALSE(sc::read_image_model_overrides(h.paths(), "ghost"));
  // No sidecar gives an empty record, while an unknown model on the line above gives no value.
  // Callers can thus tell "nothing overridden" from "no such model".
  EXPECT_EQ(sc::read_image_model_overrides(h.paths(), "m"), sc::ImageModelOverrides{});  // no file
  // One bad field empties the whole record; the good ones are not rescued. 4294967296 is one more
  // than a 32-bit unsigned integer holds, 1e39 exceeds the largest float of about 3.4e38, and a
  // LoRA entry needs both its id and its strength.
  for (const char* empty_record : {R"({"steps":28.5})", R"({"lora_stacks":null})", R"({"lora_stacks":[{"lora_id":"a"}]})",
                                   R"({"lora_stacks":[{"strength":1}]})", R"({"steps":4294967296})",
                                   R"({"cfg_scale":1e39})", R"({"lora_stacks":[{"lora_id":"a","strength":-1e300}]})",
                                   R"({"steps":1,"steps":2})", "not json"}) {
    write_file(file, empty_record);
    EXPECT_EQ(sc::read_image_model_overrides(h.paths(), "m"), sc::ImageModelOverrides{}) << empty_record;
  }
  // Unknown keys are skipped, even with an object as value, and the integer 7 is accepted for a
  // float field.
  write_file(file, R"({"steps":30,"unknown":{"a":1},"cfg_scale":7,"lora_stacks":[{"lora_id":"a","strength":0.5}]})");
  auto o = sc::read_image_model_overrides(h.paths(), "m");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->steps, 30u);
  EXPECT_EQ(o->cfg_scale, 7.0F);
  ASSERT_EQ(o->lora_stacks.size(), 1u);
  EXPECT_EQ(o->lora_stacks[0], (sc::LoraStackEntry{"a", 0.5F}));
}

TEST(OverridesSidecar, WriteForms) {
  ImageHome h;
  h.model("m.gguf");
  ASSERT_TRUE(sc::write_image_model_overrides(h.paths(), "m", {}));
  // An empty record leaves a file holding "{}". This differs from the user defaults, where
  // clearing removes the file.
  EXPECT_EQ(read_file(h.models() / "m.image_overrides.json"), "{}");
  sc::ImageModelOverrides all{"euler", 20, 3.5F, "vae-x", 2, 512, 768, "neg", {{"l1", 0.7F}, {"l2", -1.0F}}};
  ASSERT_TRUE(sc::write_image_model_overrides(h.paths(), "m", all));
  EXPECT_EQ(sc::read_image_model_overrides(h.paths(), "m"), all);
  // Compact output shows the fixed key order and the float text: 0.7F appears as 0.7, not as its
  // longer double value, and a whole number keeps its ".0".
  EXPECT_EQ(json::to_compact(all),
            R"({"sampler":"euler","steps":20,"cfg_scale":3.5,"vae_override":"vae-x","clip_skip":2,"width":512,)"
            R"("height":768,"negative_prompt":"neg","lora_stacks":[{"lora_id":"l1","strength":0.7},)"
            R"({"lora_id":"l2","strength":-1.0}]})");
  const auto ghost = sc::write_image_model_overrides(h.paths(), "ghost", all);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text(), "image model not found");
  EXPECT_FALSE(fs::exists(h.models() / "ghost.image_overrides.json"));
}

// Eight threads write the same sidecar 40 times each. Any of them may come last, so the test asks
// only that the final file is one writer's complete record.
TEST(SidecarWriters, ConcurrentWritersLeaveOneWholeFileAndNoTemporary) {
  ImageHome h;
  h.model("m.safetensors");
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      sc::ImageModelOverrides o;
      // Each writer has its own letter and length, with steps holding its number. Writer 3 stores
      // 4300 times 'd', so a mixture of two writers cannot pass the last check.
      o.negative_prompt = std::string(4000 + t * 100, static_cast<char>('a' + t));
      o.steps = static_cast<std::uint32_t>(t);
      for (int i = 0; i < kRounds; ++i)
        if (!sc::write_image_model_overrides(h.paths(), "m", o)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(names_in(h.models()), ::testing::ElementsAre("m.image_overrides.json", "m.safetensors"));
  // Parsed directly from the text and not through read_image_model_overrides(), which would turn a
  // damaged file into an empty record and hide the reason.
  auto o = json::from_text<sc::ImageModelOverrides>(read_file(h.models() / "m.image_overrides.json"));
  ASSERT_TRUE(o) << "the file is not one writer's whole record";
  ASSERT_TRUE(o->steps && o->negative_prompt);
  EXPECT_EQ(*o->negative_prompt, std::string(4000 + *o->steps * 100, static_cast<char>('a' + *o->steps)));
}

TEST(SidecarWriters, FailedWriteLeavesNoTemporary) {
  ImageHome h;
  const auto model = h.model("m.safetensors");
  // A folder with the sidecar's name blocks the final file, so the write must fail. The listing
  // afterwards may contain only that folder and the model.
  fs::create_directories(h.models() / "m.quorva-meta.json");  // a directory where the file goes
  EXPECT_FALSE(sc::write_civitai_sidecar(model, sc::CivitaiSidecar{}));
  EXPECT_THAT(names_in(h.models()), ::testing::ElementsAre("m.quorva-meta.json", "m.safetensors"));
}

// A model and a LoRA may share an id. The LoRA's label is used only as long as the model has no
// sidecar; once it has one, that sidecar decides, even if its label is blank.
TEST(ReadBaseModel, ModelFirstThenLora) {
  ImageHome h;
  const auto model = h.model("shared.safetensors");
  const auto lora = h.lora("shared.safetensors");
  const auto only_lora = h.lora("l.pt");
  ASSERT_TRUE(sc::write_civitai_sidecar(lora, {1, 1, "Pony", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(only_lora, {1, 1, "SD 1.5", {}, {}}));
  EXPECT_EQ(sc::read_base_model(h.paths(), "l"), "SD 1.5");
  EXPECT_EQ(sc::read_base_model(h.paths(), "shared"), "Pony");  // the model has no sidecar
  ASSERT_TRUE(sc::write_civitai_sidecar(model, {1, 1, "   ", {}, {}}));
  EXPECT_FALSE(sc::read_base_model(h.paths(), "shared"));  // the model's blank label; the LoRA is not consulted
  ASSERT_TRUE(sc::write_civitai_sidecar(model, {1, 1, " SDXL 1.0 ", {}, {}}));
  // A label of only spaces counts as none, but any other label comes back with its surrounding
  // spaces, so a caller that compares labels has to trim them itself.
  EXPECT_EQ(sc::read_base_model(h.paths(), "shared"), " SDXL 1.0 ");
  EXPECT_FALSE(sc::read_base_model(h.paths(), "ghost"));
}

TEST(IsSafeCivitaiUrl, Table) {
  const std::string storage =
      "https://civitai-delivery-worker-prod.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com/";
  struct Case {
    std::string url;
    bool safe;
  };
  const Case cases[] = {
      {"https://civitai.com/api/download/models/93211?type=Model", true},
      {"https://CIVITAI.com:443/x", true},
      {storage + "model/123/file.safetensors?X-Amz-Signature=abc", true},
      {"https://civitai-prod.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com/a/b", true},
      {"http://civitai.com/api/download/models/1", false},                      // plain web scheme
      {"https://civitai.com.attacker.example/x", false},                        // look-alike host
      {"https://civitai-prod.attacker.example/x", false},                       // the old prefix's hole
      {"https://5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com/x", false},  // the domain itself
      {"https://evil.r2.cloudflarestorage.com/x", false},
      {"https://user:pw@civitai.com/x", false},                                  // userinfo
      {"https://civitai.com@attacker.example/x", false},
      {"https://civitai.com:8443/x", false},
      {"https://civitai.com", false},
      {"https://civitai.com?x=1", false},
      {"https://civitai.com\\@attacker.example/x", false},
      {"https://civitai.com/a\tb", false},
      {"https://civitai.com/a\xC2\x85", false},  // a C1 control
      {"ftp://civitai.com/x", false},
      {"civitai.com/x", false},
      {"https://civitai.com/" + std::string(2028, 'a'), true},   // 2048 bytes
      {"https://civitai.com/" + std::string(2029, 'a'), false},  // 2049 bytes
  };
  const quorva::image::Endpoints production;
  for (const auto& c : cases)
    EXPECT_EQ(sc::is_safe_civitai_url(c.url, production), c.safe) << c.url.substr(0, 100);
}

// An added origin is matched by scheme, host and port together, so port 4712 or https is refused.
// Default endpoints refuse the same address, so plain http passes only for an origin that was
// listed explicitly.
TEST(IsSafeCivitaiUrl, TheGivenPlacesAddALoopbackOrigin) {
  quorva::image::Endpoints test_places;
  test_places.catalog_download_origins.push_back("http://127.0.0.1:4711");
  EXPECT_TRUE(sc::is_safe_civitai_url("http://127.0.0.1:4711/file.safetensors", test_places));
  EXPECT_FALSE(sc::is_safe_civitai_url("http://127.0.0.1:4712/file.safetensors", test_places));
  EXPECT_FALSE(sc::is_safe_civitai_url("https://127.0.0.1:4711/file.safetensors", test_places));
  EXPECT_FALSE(sc::is_safe_civitai_url("http://127.0.0.1:4711/file.safetensors", quorva::image::Endpoints{}));
}

// Surrounding whitespace is trimmed and the rest is returned unchanged or refused; bad characters
// are not replaced. 256 bytes are allowed and 257 are not.
TEST(SanitizeCivitaiFilename, Table) {
  EXPECT_EQ(sc::sanitize_civitai_filename("  dreamshaper_8.safetensors \n"), "dreamshaper_8.safetensors");
  EXPECT_EQ(sc::sanitize_civitai_filename(std::string(256, 'a')), std::string(256, 'a'));
  // The literals are split before "b" because b is a hex digit and would otherwise become part of
  // the escape. 0x7F is the DEL control, and the bytes C2 9F encode the control character U+009F.
  for (const std::string& bad : {std::string("a..b"), std::string("a/b"), std::string("a\\b"), std::string(257, 'a'),
                                std::string("   "), std::string(""), std::string("a\x7f" "b"), std::string("a\xC2\x9F" "b")})
    EXPECT_FALSE(sc::sanitize_civitai_filename(bad)) << bad;
}
