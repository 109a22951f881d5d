// The image commands that read and edit what is installed: listings, the fit report, one model's overrides
// and defaults, and the PhotoMaker weights.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "command_fixture.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/lora_meta.hpp"
#include "image/photomaker.hpp"
#include "image/sidecar.hpp"
#include "ipc/commands/image_advanced.hpp"
#include "support/fake_hub.hpp"
#include "support/gpu_tools.hpp"

namespace quorva {
namespace {

// Checks the image commands that list, inspect and edit installed models and LoRAs. Tests lay down
// files and sidecars with put, call a command, then compare its answer with the files on disk, the
// window events and the phone messages. The rules for cleaning a model's overrides are tested
// directly on records, and once more through the command that stores them. The PhotoMaker tests
// add a fake hub to download from, with sha256_of supplying the hash that goes with the served
// bytes.
std::string sha256_of(const std::string& body) { return crypto::hex::encode(*crypto::Sha256::of(body)); }

namespace fs = std::filesystem;
using image::sidecar::ImageModelOverrides;
using image::sidecar::LoraStackEntry;
using ipc::commands::image_advanced::sanitise_overrides;
using nlohmann::json;

// The fake hub serves the weights under this path, so it must be the one the installer asks
// weights_hub for.
const std::string kPhotoMakerPath = "/TencentARC/PhotoMaker/resolve/main/photomaker-v1.safetensors";

class ImageCommandsTest : public testing::CommandFixture {
 protected:
  // The tool directory starts without a GPU tool, so no graphics memory is known until a test
  // installs an answer.
  ImageCommandsTest() { use_tools(tools_.endpoints()); }

  // The services are moved into the table when it is built, so a change of endpoints means
  // building a new one.
  void use_tools(llm::Endpoints endpoints) {
    ipc::CommandServices services;
    services.llm_endpoints = std::move(endpoints);
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, app_, std::move(services));
  }

  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  static fs::path put(const fs::path& path, std::uintmax_t size = 16) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    // Growing the file sets its size without writing the content, so a test can have a model of 6
    // GiB at little cost.
    fs::resize_file(path, size);
    return path;
  }
  // The running value and the settings both hold the active id and have to agree. The running
  // value is assigned first because the move afterwards leaves id without a dependable value.
  void set_active(std::optional<std::string> id) {
    *state_->active_image_model_id->write_blocking() = id;
    state_->settings->write_blocking()->active_image_model_id = std::move(id);
  }
  // Takes what is waiting now and does not block. Messages are used up by reading, so a later call
  // returns only what came after this one.
  std::vector<json> broadcasts(runtime::BroadcastReceiver<json>& rx) {
    std::vector<json> out;
    while (auto m = rx.try_receive()) out.push_back(*m);
    return out;
  }

  testing::GpuToolDir tools_;
};

TEST_F(ImageCommandsTest, LoraSidecarChecksTheIdThenFindsTheFile) {
  // The last id has 512 letters, one fewer than the overlong one, and is refused because no such
  // LoRA is installed. The bytes C2 85 are the UTF-8 form of the control character U+0085, so
  // control characters beyond ASCII are refused too.
  for (const std::string& bad : {std::string(), std::string(513, 'a'), std::string("a\tb"), std::string("a\xC2\x85z"),
                                  std::string(512, 'a')})
    EXPECT_EQ(kind("get_lora_sidecar", {{"loraId", bad}}), "invalid_input") << bad.size();

  const auto bare = put(loras() / "glow.safetensors");
  // An installed LoRA without a sidecar is a normal case and answers null; only an id with no file
  // behind it is an error.
  EXPECT_EQ(ok("get_lora_sidecar", {{"loraId", "glow"}}), json(nullptr));
  EXPECT_EQ(kind("get_lora_sidecar", {{"loraId", "missing"}}), "invalid_input");

  image::lora_meta::LoraSidecar meta;
  meta.civitai_model_id = 7;
  meta.civitai_version_id = 8;
  meta.trigger_words = {"glowing"};
  meta.description = "<b>not html</b>";
  // The sidecar belongs to the LoRA file, so the same command that answered null now finds it.
  ASSERT_TRUE(image::lora_meta::write_lora_sidecar(bare, meta));
  const auto read = ok("get_lora_sidecar", {{"loraId", "glow"}});
  EXPECT_EQ(read["civitai_version_id"], 8);
  EXPECT_EQ(read["trigger_words"], json({"glowing"}));

}

TEST_F(ImageCommandsTest, ListingsAndTheCuratedList) {
  EXPECT_EQ(ok("list_image_models"), json::array());
  put(models() / "sd_xl_base_1.0.safetensors", 1 << 20);
  put(models() / "ae.safetensors");  // a companion, not a model
  put(loras() / "glow.safetensors");
  const auto listed = ok("list_image_models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "sd_xl_base_1.0");
  EXPECT_EQ(listed[0]["kind"], "stable_diffusion_xl");
  EXPECT_EQ(ok("list_image_loras")[0]["id"], "glow");
  EXPECT_EQ(ok("list_curated_image_models").size(), 5u);
}

TEST_F(ImageCommandsTest, FitReportWithoutTheGpuTool) {
  auto report = ok("list_image_models_fit");
  EXPECT_EQ(report["models"], json::array());
  EXPECT_EQ(report["total_vram_mib"], json(nullptr));
  EXPECT_EQ(report["gpu_active"], false);
  EXPECT_EQ(report["active_llm_footprint_mib"], 0);
  // The name is left out altogether when there is none, while the unknown memory total above is
  // present as null.
  EXPECT_FALSE(report.contains("active_llm_name"));

  // 6ull << 30 is 6 GiB. The suffix matters: as a plain int the shift would overflow.
  put(models() / "sd_xl_base_1.0.safetensors", 6ull << 30);
  put(models() / "v1-5-pruned-emaonly.safetensors", 2ull << 30);
  // An active language model the backend does not list still leaves the name out.
  *state_->active_llm_model_id->write_blocking() = "no-such-model";
  report = ok("list_image_models_fit");
  ASSERT_EQ(report["models"].size(), 2u);
  // The id first, then the fit's own keys, in one object; the report's keys in their declared order.
  const auto raw = call("list_image_models_fit").json;
  // Checked on the raw text, because parsing into json sorts the keys and would lose the declared
  // order.
  EXPECT_THAT(raw, ::testing::StartsWith(R"({"models":[{"id":"sd_xl_base_1.0","image_footprint_mib":)"));
  EXPECT_THAT(raw, ::testing::EndsWith(R"("total_vram_mib":null,"active_llm_footprint_mib":0,"gpu_active":false})"));
  for (const auto& m : report["models"]) {
    // Without a memory total there is nothing to compare a footprint with, so the tier is unknown
    // whatever the file's size, 2 GiB or 6.
    EXPECT_EQ(m["tier"], "unknown");
    EXPECT_EQ(m["total_vram_mib"], json(nullptr));
  }
  EXPECT_EQ(report["models"][0]["id"], "sd_xl_base_1.0");
  EXPECT_FALSE(report.contains("active_llm_name"));
}

TEST_F(ImageCommandsTest, FitReportTakesTheLargestOfTwoGpus) {
  // The first number in a line is the card's total memory. The report uses 24576, the larger of
  // the two, and not their sum of 32768, both at the top and for each model.
  tools_.install_answer("nvidia-smi", "8192|8000|192|GPU A\n24576|24000|576|GPU B\n");
  put(models() / "v1-5-pruned-emaonly.safetensors", 2ull << 30);
  const auto report = ok("list_image_models_fit");
  EXPECT_EQ(report["total_vram_mib"], 24576);
  EXPECT_EQ(report["gpu_active"], true);
  ASSERT_EQ(report["models"].size(), 1u);
  EXPECT_EQ(report["models"][0]["total_vram_mib"], 24576);
  EXPECT_EQ(report["models"][0]["tier"], "fits");
}

TEST_F(ImageCommandsTest, BackendStatusIsTheShortFormOfTheCapabilities) {
  // Builds the expected short form from the full answer, so the two commands cannot drift apart
  // unnoticed. The one key that changes its name is model_kinds, which becomes
  // supported_model_kinds.
  auto short_form = [](const json& caps) {
    return json({{"engine_available", caps["engine_available"]},
                 {"supported_model_kinds", caps["model_kinds"]},
                 {"supports_lora", caps["supports_lora"]}});
  };
  const auto none = ok("image_backend_capabilities");
  EXPECT_EQ(ok("image_backend_status"), short_form(none));

  put(models() / "sd_xl_base_1.0.safetensors");
  // The comparison is made again with an active model, so it does not rest on the empty state
  // alone.
  set_active("sd_xl_base_1.0");
  const auto caps = ok("image_backend_capabilities");
  const auto status = ok("image_backend_status");
  EXPECT_EQ(status, short_form(caps));
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("engine_available", "supported_model_kinds", "supports_lora"));
  EXPECT_EQ(ok("image_runner_status"), caps["runner"]);
}

TEST(SanitiseOverrides, EachFieldAsATable) {
  // A want of nullopt means the field is dropped from the cleaned record; the call itself does not
  // fail.
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // Blanks around a sampler name are trimmed, including the em space U+2003 written here as the
  // bytes E2 80 83, but a blank or a slash inside drops the name. 64 characters are kept and 65
  // are not: a long name is dropped whole, never cut.
  const std::vector<Case> samplers = {
      {" euler_a ", "euler_a"}, {"euler a", std::nullopt}, {"dpm++2m", "dpm++2m"},
      {std::string(65, 'a'), std::nullopt}, {std::string(64, 'a'), std::string(64, 'a')},
      {"   ", std::nullopt}, {"\xE2\x80\x83" "lcm\xE2\x80\x83", "lcm"}, {"k/../x", std::nullopt}};
  for (const auto& c : samplers) {
    ImageModelOverrides o;
    o.sampler = c.in;
    EXPECT_EQ(sanitise_overrides(o).sampler, c.want) << *c.in;
  }
  // The override must be a bare file name. Either kind of slash drops it, and so do two dots in a
  // row, even inside a name such as a..b.safetensors. The limit is 256 characters, and control
  // characters are refused in ASCII and beyond, U+009F being the second case.
  const std::vector<Case> vaes = {
      {"../x.safetensors", std::nullopt}, {"sub/x.safetensors", std::nullopt}, {"sub\\x", std::nullopt},
      {"a..b.safetensors", std::nullopt}, {"ae.safetensors", "ae.safetensors"}, {" ae.pt ", "ae.pt"},
      {std::string(257, 'v'), std::nullopt}, {std::string(256, 'v'), std::string(256, 'v')},
      {"a\x01.pt", std::nullopt}, {"a\xC2\x9F.pt", std::nullopt}};
  for (const auto& c : vaes) {
    ImageModelOverrides o;
    o.vae_override = c.in;
    EXPECT_EQ(sanitise_overrides(o).vae_override, c.want) << *c.in;
  }
  // Shows that the limit counts characters. Counted in bytes, 500 would keep only 250 of these
  // two-byte letters.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "\xC3\xA9";  // 500 characters, 1000 bytes
  // Unlike the two names above, a long prompt is cut to its first 500 characters and kept. The
  // second row depends on the order of steps: trimming first would have left the text ab.
  const std::vector<Case> negatives = {
      {std::string(600, 'n'), std::string(500, 'n')},
      {std::string(500, ' ') + "ab", std::nullopt},  // cut first, then trimmed: nothing left but spaces
      {"      ", std::nullopt},
      {"  blurry  ", "blurry"},
      {accented, accented}};
  for (const auto& c : negatives) {
    ImageModelOverrides o;
    o.negative_prompt = c.in;
    EXPECT_EQ(sanitise_overrides(o).negative_prompt, c.want) << c.in->size();
  }

  // Numbers pass through as given, even a step count of 0 or a width of 7. The clean-up deals with
  // texts and LoRA stacks only.
  ImageModelOverrides numbers;
  numbers.steps = 0;
  numbers.cfg_scale = 99.5F;
  numbers.width = 7;
  const auto kept = sanitise_overrides(numbers);
  EXPECT_EQ(kept.steps, 0u);
  EXPECT_EQ(kept.cfg_scale, 99.5F);
  EXPECT_EQ(kept.width, 7u);
}

TEST(SanitiseOverrides, LoraStacks) {
  auto stack_of = [](std::vector<LoraStackEntry> in) {
    ImageModelOverrides o;
    o.lora_stacks = std::move(in);
    return sanitise_overrides(o).lora_stacks;
  };
  std::vector<LoraStackEntry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({fmt::format("l{}", i), 1.0F});
  const auto eight = stack_of(ten);
  // Ten entries go in and the first eight stay, l0 to l7, in their order.
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().lora_id, "l7");

  // A repeated id keeps its first place but takes the last strength: a stays in front of b and
  // ends with 0.9.
  EXPECT_EQ(stack_of({{"a", 0.5F}, {"b", 0.7F}, {"a", 0.9F}}),
            (std::vector<LoraStackEntry>{{"a", 0.9F}, {"b", 0.7F}}));
  // Invalid ids are skipped without counting; the id is not trimmed; strengths pass unchecked.
  auto with_bad = stack_of({{"", 1.0F}, {std::string(513, 'x'), 1.0F}, {"a\tb", 1.0F}, {" a ", 42.0F}});
  EXPECT_EQ(with_bad, (std::vector<LoraStackEntry>{{" a ", 42.0F}}));
  // A ninth entry is dropped even when it repeats a kept id.
  auto nine = std::vector<LoraStackEntry>(ten.begin(), ten.begin() + 8);
  nine.push_back({"l0", 3.0F});
  const auto repeated = stack_of(nine);
  ASSERT_EQ(repeated.size(), 8u);
  // The strength is still 1.0, not the 3.0 of the ninth entry, so a full list takes no more
  // updates either.
  EXPECT_EQ(repeated.front().strength, 1.0F);
  // One invalid entry ahead of eight good ones makes nine. Had the invalid one used up a place,
  // only seven would be left.
  std::vector<LoraStackEntry> padded = {{"", 1.0F}};
  padded.insert(padded.end(), ten.begin(), ten.begin() + 8);
  EXPECT_EQ(stack_of(padded).size(), 8u);
}

TEST_F(ImageCommandsTest, OverridesReadWriteAndAnnounce) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(models() / "v1-5-pruned-emaonly.safetensors");
  set_active("sd_xl_base_1.0");
  // Subscribed after the set-up, so the two messages counted below come from the two commands that
  // store overrides.
  auto rx = state_->peer_broadcast.subscribe();

  // A model without overrides answers an empty object, while an unknown model is not_found and an
  // empty id is invalid_input.
  EXPECT_EQ(ok("get_image_model_overrides", {{"modelId", "sd_xl_base_1.0"}}), json::object());
  EXPECT_EQ(kind("get_image_model_overrides", {{"modelId", "nope"}}), "not_found");
  EXPECT_EQ(kind("get_image_model_overrides", {{"modelId", ""}}), "invalid_input");

  // Puts several clean-up rules into one record: a sampler to trim, a path to drop, a prompt to
  // trim and a repeated LoRA id to merge.
  const json overrides = {{"sampler", " euler_a "},
                          {"steps", 30},
                          {"vae_override", "../evil.safetensors"},
                          {"negative_prompt", "  blurry "},
                          {"lora_stacks", {{{"lora_id", "a"}, {"strength", 0.5}}, {{"lora_id", "a"}, {"strength", 0.8}}}}};
  EXPECT_EQ(ok("set_image_model_overrides", {{"modelId", "sd_xl_base_1.0"}, {"overrides", overrides}}), json(nullptr));
  const auto stored = ok("get_image_model_overrides", {{"modelId", "sd_xl_base_1.0"}});
  EXPECT_EQ(stored["sampler"], "euler_a");
  EXPECT_EQ(stored["negative_prompt"], "blurry");
  // A dropped field is missing from the stored record, not present as null.
  EXPECT_FALSE(stored.contains("vae_override"));
  ASSERT_EQ(stored["lora_stacks"].size(), 1u);
  // The strength is held as a 32-bit float, so 0.8 comes back slightly off as a double and has to
  // be compared as a float.
  EXPECT_FLOAT_EQ(stored["lora_stacks"][0]["strength"].get<float>(), 0.8F);

  // This model is not the active one, and its message says so with is_active false. An empty
  // record is announced like any other.
  ok("set_image_model_overrides", {{"modelId", "v1-5-pruned-emaonly"}, {"overrides", json::object()}});
  const auto sent = broadcasts(rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"type", "image_model_overrides_changed"}, {"model_id", "sd_xl_base_1.0"}, {"is_active", true}}));
  EXPECT_EQ(sent[1]["is_active"], false);
  const auto events = events_named("image_model_overrides_changed");
  ASSERT_EQ(events.size(), 2u);
  // The window gets just the id as a JSON string, while phones get an object that also carries
  // is_active.
  EXPECT_EQ(events[0].payload, "\"sd_xl_base_1.0\"");

  // An unknown model: io_error, and nobody hears of it.
  EXPECT_EQ(kind("set_image_model_overrides", {{"modelId", "nope"}, {"overrides", json::object()}}), "io_error");
  // The receiver was emptied above, so anything found now would belong to the failed call. The
  // window events are not used up by reading, so their count simply stays at 2.
  EXPECT_TRUE(broadcasts(rx).empty());
  EXPECT_EQ(events_named("image_model_overrides_changed").size(), 2u);

  // A strength that is not finite as f32 is refused by the record's reader before the body runs.
  const auto refused = call("set_image_model_overrides",
                            {{"modelId", "sd_xl_base_1.0"},
                             {"overrides", {{"lora_stacks", {{{"lora_id", "a"}, {"strength", 1e39}}}}}}});
  EXPECT_FALSE(refused.ok);
  // 1e39 is beyond the largest 32-bit float, about 3.4e38. The answer is a bare string without a
  // kind, the same form as an argument error.
  EXPECT_TRUE(json::parse(refused.json).is_string()) << refused.json;
}

TEST_F(ImageCommandsTest, CompatibleLorasAndVaes) {
  const auto model = put(models() / "sd_xl_base_1.0.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(model, {1, 2, std::string("SDXL 1.0"), std::nullopt, {}}));
  const auto sd15 = put(loras() / "old.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(sd15, {3, 4, std::string("SD 1.5"), std::nullopt, {}}));
  const auto xl = put(loras() / "new.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(xl, {5, 6, std::string("SDXL 1.0"), std::nullopt, {}}));
  // A LoRA without a sidecar has no known base model.
  put(loras() / "plain.safetensors");

  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& l : list) out.push_back(l["id"]);
    return out;
  };
  // old is left out because its base model differs, while plain stays because nothing speaks
  // against it.
  EXPECT_THAT(ids(ok("list_compatible_loras", {{"baseId", "sd_xl_base_1.0"}})),
              ::testing::ElementsAre("new", "plain"));
  // When the base model is not installed there is nothing to compare with, so the whole list comes
  // back and not an error.
  EXPECT_THAT(ids(ok("list_compatible_loras", {{"baseId", "not-installed"}})),
              ::testing::ElementsAre("new", "old", "plain"));
  EXPECT_EQ(kind("list_compatible_loras", {{"baseId", ""}}), "invalid_input");

  EXPECT_EQ(ok("list_compatible_vaes", {{"baseId", "sd_xl_base_1.0"}}), json::array());
  // The vae part of the name is recognised in either letter case, and both .safetensors and .pt
  // count. Capitals sort before small letters, so Other.VAE.pt is listed first.
  put(models() / "sdxl.vae.safetensors");
  put(models() / "Other.VAE.pt");
  EXPECT_EQ(ok("list_compatible_vaes", {{"baseId", "sd_xl_base_1.0"}}),
            json::parse(R"([{"id":"Other.VAE.pt","label":"Other.VAE.pt"},)"
                        R"({"id":"sdxl.vae.safetensors","label":"sdxl.vae.safetensors"}])"));
  // An unknown base is an error here, unlike in the LoRA list, which answers it with everything.
  EXPECT_EQ(kind("list_compatible_vaes", {{"baseId", "nope"}}), "not_found");
  EXPECT_EQ(kind("list_compatible_vaes", {{"baseId", std::string(513, 'a')}}), "invalid_input");
}

TEST_F(ImageCommandsTest, ModelDefaults) {
  const auto model = put(models() / "sd_xl_base_1.0.safetensors");
  const auto sidecar = image::asset_path::user_defaults_path(model);
  // 1001 is not a multiple of 8, and the height and step count lie above their limits of 2048 and
  // 150. Such numbers are adjusted and the command still succeeds.
  const json given = {{"width", 1001}, {"height", 5000}, {"steps", 500}, {"cfg_scale", 7.0},
                      {"sampler", "euler"}, {"scheduler", "karras"}};
  // The answer holds the values as stored, after the adjustment, so the caller can show what was
  // really kept.
  const auto stored = ok("set_image_model_defaults", {{"modelId", "sd_xl_base_1.0"}, {"defaults", given}});
  EXPECT_EQ(stored["width"].get<int>() % 8, 0);
  EXPECT_LE(stored["height"], 2048);
  EXPECT_LE(stored["steps"], 150);
  EXPECT_TRUE(fs::exists(sidecar));

  // Null defaults remove the sidecar file. Leaving the key out does the same, and having nothing
  // to remove is not an error.
  EXPECT_EQ(ok("set_image_model_defaults", {{"modelId", "sd_xl_base_1.0"}, {"defaults", nullptr}}), json(nullptr));
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_EQ(ok("set_image_model_defaults", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));

  // The kind for an unknown model depends on the request: clearing its defaults gives io_error,
  // setting them gives invalid_input.
  EXPECT_EQ(kind("set_image_model_defaults", {{"modelId", "nope"}}), "io_error");
  EXPECT_EQ(kind("set_image_model_defaults", {{"modelId", "nope"}, {"defaults", given}}), "invalid_input");
  EXPECT_EQ(kind("set_image_model_defaults", {{"modelId", "a\nb"}}), "invalid_input");
  auto bad_sampler = given;
  // A sampler name has no nearest valid value to move to, so an unknown one refuses the whole
  // record, unlike the numbers above.
  bad_sampler["sampler"] = "no-such-sampler";
  EXPECT_EQ(kind("set_image_model_defaults", {{"modelId", "sd_xl_base_1.0"}, {"defaults", bad_sampler}}),
            "invalid_input");
}

class PhotoMakerCommandsTest : public ImageCommandsTest {
 protected:
  // The base constructor has already built the table by now. The endpoints are changed in the
  // shared image context, which the commands use through state_, so the table need not be rebuilt.
  // The loopback flag goes with a hub address that is plain HTTP on this machine.
  PhotoMakerCommandsTest() {
    image::Endpoints& places = state_->image_context->endpoints;
    places.weights_hub = hub_.origin(testing::FakeHub::Host::hub);
    places.weights_hub_loopback_http = true;
  }

  testing::FakeHub hub_;
};

TEST_F(PhotoMakerCommandsTest, StatusFollowsTheActiveFamilyAndTheWeights) {
  put(models() / "sd_xl_base_1.0.safetensors");
  set_active("sd_xl_base_1.0");
  // An SDXL model is active but the weights are missing, so the feature is not supported yet; that
  // family needs both.
  const json missing = {{"installed", false}, {"supported", false}, {"active_family_sdxl", true}};
  EXPECT_EQ(ok("photomaker_status"), missing);

  const std::string body(200'000, 'p');
  // The hash of the very bytes served goes along with them, in double quotes, so the installer's
  // checksum test passes.
  hub_.put(kPhotoMakerPath, {.body = body}, "\"" + sha256_of(body) + "\"");
  const json installed = {{"installed", true}, {"supported", true}, {"active_family_sdxl", true}};
  EXPECT_EQ(ok("install_photomaker_v1"), installed);
  const auto progress = events_named("photomaker_install:progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& e : progress) EXPECT_FALSE(json::parse(e.payload).contains("bytes_per_second")) << e.payload;
  // The closing progress event counts 1 of 1 instead of bytes, so a reader must go by its stage.
  EXPECT_EQ(json::parse(progress.back().payload),
            json({{"id", "photomaker-v1"}, {"downloaded", 1}, {"total", 1}, {"stage", "done"}}));
  auto done = events_named("photomaker_install:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, R"({"id":"photomaker-v1"})");
  EXPECT_EQ(ok("photomaker_status"), installed);

  // Present already: only the done event with true, nothing fetched.
  const auto cdn_before = hub_.file_requests().size();
  const auto progress_before = progress.size();
  EXPECT_EQ(ok("install_photomaker_v1"), installed);
  done = events_named("photomaker_install:done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].payload, "true");
  EXPECT_EQ(events_named("photomaker_install:progress").size(), progress_before);
  EXPECT_EQ(hub_.file_requests().size(), cdn_before);

  // Removing the weights brings back exactly the first status, supported included.
  EXPECT_EQ(ok("uninstall_photomaker_v1"), missing);
  EXPECT_EQ(ok("uninstall_photomaker_v1"), missing);  // nothing to remove: no error
  EXPECT_TRUE(events_named("photomaker_install:failed").empty());

  // A Flux Kontext model takes the reference-image route whatever the weights.
  const auto kontext = put(models() / "flux1-kontext-dev-Q8_0.gguf");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(kontext, {1, 2, std::string("Flux.1 D"), std::nullopt, {}}));
  set_active("flux1-kontext-dev-Q8_0");
  // Supported is true with nothing installed and a family other than SDXL, so these three flags
  // have to be read separately.
  EXPECT_EQ(ok("photomaker_status"), json({{"installed", false}, {"supported", true}, {"active_family_sdxl", false}}));
}

TEST_F(PhotoMakerCommandsTest, FailuresReachTheEventAndTheAnswer) {
  // The hash belongs to other bytes than those served, so the download itself succeeds and the
  // checksum test is what fails.
  hub_.put(kPhotoMakerPath, {.body = "tampered"}, sha256_of("genuine"));
  EXPECT_EQ(kind("install_photomaker_v1"), "io_error");
  auto failed = events_named("photomaker_install:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json::parse(failed[0].payload), json({{"id", "photomaker-v1"}, {"reason", "checksum_mismatch"}}));
  // A file that failed its checksum must not count as installed afterwards.
  EXPECT_FALSE(image::photomaker::is_v1_installed());

  // Nothing is expected to listen on port 1 of this machine, so the connection fails at once. The
  // address is read at each install, which is why changing it here takes effect.
  state_->image_context->endpoints.weights_hub = "http://127.0.0.1:1";
  EXPECT_EQ(kind("install_photomaker_v1"), "backend_unreachable");
  failed = events_named("photomaker_install:failed");
  ASSERT_EQ(failed.size(), 2u);
  // The failed events add up, so the second entry belongs to this attempt. The event's reason
  // network goes with the answer's backend_unreachable, as checksum_mismatch went with io_error.
  EXPECT_EQ(json::parse(failed[1].payload)["reason"], "network");
  EXPECT_TRUE(events_named("photomaker_install:done").empty());
}

}  // namespace
}  // namespace quorva
