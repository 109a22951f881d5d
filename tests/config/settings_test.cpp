/*
 * Checks how the settings record travels between memory and settings.json, and where the
 * application's folders lie. The tests put text into a temporary home, read it with load() or
 * load_report(), and compare the result with a record built from the defaults. Reading leaves the
 * file alone and lets a bad value cost only its own key; save() is the step that sets a damaged
 * file aside before replacing it. Default paths depend on the current home, so expected records
 * must be built while the test's TempHome exists.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/paths.hpp"
#include "diagnostics/log.hpp"
#include "support/temp_home.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;

// A complete record by itself, so whatever a test appends to it is the only possible cause of a
// refusal.
constexpr std::string_view kMinimal = R"({"backend_port": 11436, "autostart": false, "locale": "en"})";

// A file with the three required keys plus one extra member.
std::string with(std::string_view extra) {
  // The extra text comes without braces or a leading comma. with("\"x\": 1") ends in , "x": 1}
  // while with("") ends right after the locale, since a trailing comma would not be JSON.
  return std::string(R"({"backend_port": 4000, "autostart": true, "locale": "de")") +
         (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

// load() takes no path and reads from the current home, so the home passed in must be the one in
// force. An existing settings file is overwritten.
DesktopSettings load_text(const TempHome& home, std::string_view text) {
  write_file(home.app_data() / "settings.json", text);
  return load();
}

// A first read makes the default model folder but not the settings file; that appears only once
// something is saved.
TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesModelsDir) {
  TempHome home;
  auto s = load();
  EXPECT_EQ(s, DesktopSettings::defaults());
  EXPECT_EQ(s.backend_port, 11436);
  EXPECT_EQ(s.model_dirs, std::vector<std::filesystem::path>{home.app_data() / "models"});
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "models"));
  EXPECT_FALSE(std::filesystem::exists(home.app_data() / "settings.json"));
}

TEST(SettingsLoad, RequiredKeysOnlyTakeMissingKeyDefaults) {
  TempHome home;
  auto s = load_text(home, with(""));
  EXPECT_EQ(s.backend_port, 4000);
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.locale, "de");
  // The whole record is compared, so a default that differs between a missing file and a missing
  // key would show here.
  auto expected = DesktopSettings::defaults();
  expected.backend_port = 4000;
  expected.autostart = true;
  expected.locale = "de";
  EXPECT_EQ(s, expected);
  // The paths are also spelled out, because the comparison above takes its expected paths from
  // defaults() and would not notice a wrong one there.
  EXPECT_EQ(s.download_paths.image, home.app_data() / "image" / "models");
  EXPECT_EQ(s.download_paths.lora, home.app_data() / "image" / "loras");
}

// The record every partial case below starts from: with("") read whole.
DesktopSettings with_defaults() {
  // Takes the paths of the current home, so it has to be called after the case's TempHome is made.
  auto s = DesktopSettings::defaults();
  s.backend_port = 4000;
  s.autostart = true;
  s.locale = "de";
  return s;
}

// One refused member costs only its own key: it takes its default, every other value read is kept.
TEST(SettingsLoad, ARefusedValueResetsOnlyItsKey) {
  using Change = void (*)(DesktopSettings&);
  // The text, the keys expected in the report, and the changes that turn the base record into the
  // expected one.
  struct Case {
    std::string text;
    std::vector<std::string> reset;
    Change expected;  // applied to with_defaults()
  };
  // Most cases also set hf_api_enabled to false, the opposite of its default. Finding it false
  // afterwards proves that the members beside the refused one were still read.
  const Change hub_off_only = [](DesktopSettings& s) { s.hf_api_enabled = false; };
  // Whole numbers must be written as such: 4e3 and 8192.0 are refused though their values are
  // whole. 65536 is one above the highest port, and 1e39 is beyond a float's largest value of
  // about 3.4e38. Outside the director record a bad inner member resets the whole outer key, so
  // {"llm": null} costs all of download_paths. A retired key such as llm_backend may hold anything
  // but may not appear twice.
  const Case cases[] = {
      // Required keys missing: the others still count.
      {R"({"autostart": true, "locale": "de", "hf_api_enabled": false})", {"backend_port"},
       [](DesktopSettings& s) { s.backend_port = kDefaultBridgePort; s.hf_api_enabled = false; }},
      {R"({"backend_port": 4000, "locale": "de", "hf_api_enabled": false})", {"autostart"},
       [](DesktopSettings& s) { s.autostart = false; s.hf_api_enabled = false; }},
      {R"({"backend_port": 4000, "autostart": true, "hf_api_enabled": false})", {"locale"},
       [](DesktopSettings& s) { s.locale = "en"; s.hf_api_enabled = false; }},
      // Wrong ranges and forms.
      {R"({"backend_port": 65536, "autostart": true, "locale": "de"})", {"backend_port"},
       [](DesktopSettings& s) { s.backend_port = kDefaultBridgePort; }},
      {R"({"backend_port": -1, "autostart": true, "locale": "de"})", {"backend_port"},
       [](DesktopSettings& s) { s.backend_port = kDefaultBridgePort; }},
      {R"({"backend_port": 4000.5, "autostart": true, "locale": "de"})", {"backend_port"},
       [](DesktopSettings& s) { s.backend_port = kDefaultBridgePort; }},
      {R"({"backend_port": 4e3, "autostart": true, "locale": "de"})", {"backend_port"},
       [](DesktopSettings& s) { s.backend_port = kDefaultBridgePort; }},
      {with(R"("hf_api_enabled": "no", "active_llm_model_id": "qwen")"), {"hf_api_enabled"},
       [](DesktopSettings& s) { s.active_llm_model_id = "qwen"; }},
      {with(R"("vram_auto_swap_mode": "AUTO", "hf_api_enabled": false)"), {"vram_auto_swap_mode"}, hub_off_only},
      {with(R"("vram_auto_swap_mode": "sometimes", "hf_api_enabled": false)"), {"vram_auto_swap_mode"}, hub_off_only},
      // The director record keeps what reads: only its refused member takes its default.
      {with(R"("director_settings": {"director_model_id": "d", "mode": "Manual"}, "hf_api_enabled": false)"),
       {"director_settings.mode"},
       [](DesktopSettings& s) { s.hf_api_enabled = false; s.director_settings.director_model_id = "d"; }},
      // A repeated key: which value was meant is unknown.
      {with(R"("locale": "fr", "hf_api_enabled": false)"), {"locale"},
       [](DesktopSettings& s) { s.locale = "en"; s.hf_api_enabled = false; }},
      {with(R"("llm_backend": 1, "llm_backend": 2, "hf_api_enabled": false)"), {"llm_backend"}, hub_off_only},
      // null where the value is not optional.
      {with(R"("autostart": null)"), {"autostart"}, [](DesktopSettings& s) { s.autostart = false; }},
      {with(R"("hf_api_enabled": null, "civitai_api_enabled": false)"), {"hf_api_enabled"},
       [](DesktopSettings& s) { s.civitai_api_enabled = false; }},
      {with(R"("model_dirs": null, "hf_api_enabled": false)"), {"model_dirs"}, hub_off_only},
      {with(R"("active_runtime_config": null, "hf_api_enabled": false)"), {"active_runtime_config"}, hub_off_only},
      {with(R"("director_settings": null, "hf_api_enabled": false)"), {"director_settings"}, hub_off_only},
      {with(R"("download_paths": {"llm": null}, "hf_api_enabled": false)"), {"download_paths"}, hub_off_only},
      {with(R"("model_dirs": "/x", "hf_api_enabled": false)"), {"model_dirs"}, hub_off_only},
      {with(R"("active_loras": [{"weight": 1.0}], "hf_api_enabled": false)"), {"active_loras"}, hub_off_only},
      {with(R"("active_sampling_config": {"temperature": 0.7}, "hf_api_enabled": false)"),
       {"active_sampling_config"}, hub_off_only},
      {with(R"("active_runtime_config": {"context_length": 8192.0}, "hf_api_enabled": false)"),
       {"active_runtime_config"}, hub_off_only},
      {with(R"("active_loras": [{"id": "a", "weight": 1e39}], "hf_api_enabled": false)"), {"active_loras"}, hub_off_only},
      // Several at once, in file order; a required key missing comes last.
      {R"({"bridge_auto_start": 1, "autostart": true, "hf_api_enabled": [], "backend_port": 4000,
           "director_settings": {"max_personas_override": 3}})",
       {"bridge_auto_start", "hf_api_enabled", "locale"},
       [](DesktopSettings& s) { s.locale = "en"; s.director_settings.max_personas_override = 3; }},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_file(home.app_data() / "settings.json", c.text);
    const auto report = load_report();
    // Starts from the port, autostart and locale of with(""); a case whose text lacks or spoils
    // one of these has to undo it in its change.
    auto expected = with_defaults();
    c.expected(expected);
    EXPECT_EQ(report.state, FileState::partial) << c.text;
    // The order counts. In the last case bridge_auto_start and hf_api_enabled come as they stand
    // in the file, and the missing locale is only known at the end.
    EXPECT_EQ(report.reset_keys, c.reset) << c.text;
    EXPECT_EQ(report.settings, expected) << c.text;
    // A partial read also carries an explanation; its wording is left open here.
    EXPECT_FALSE(report.detail.empty()) << c.text;
    // load() has to give the same record as load_report(), which also reports the state and the
    // keys.
    EXPECT_EQ(load(), expected) << c.text;
    // Reading never touches the file.
    EXPECT_EQ(read_file(home.app_data() / "settings.json"), c.text);
  }
}

// Nothing usable: the whole default record.
TEST(SettingsLoad, TextsThatAreNoRecordGiveTheDefaultRecord) {
  // None of these leaves single keys to save: text after the record, no text at all, other kinds
  // of JSON, an array with a wrong value, and a byte that is not UTF-8. An array names no keys, so
  // its bad second element cannot be reported as one.
  const std::string cases[] = {
      std::string(kMinimal) + " x", std::string(kMinimal) + "}", "", "null", "[", "\"text\"", "[1, \"x\"]",
      "{\"backend_port\": \xff}",
  };
  for (const auto& text : cases) {
    TempHome home;
    write_file(home.app_data() / "settings.json", text);
    const auto report = load_report();
    EXPECT_EQ(report.state, FileState::unreadable) << text;
    // Nothing was read key by key, so no key is listed and the state alone tells of the loss.
    EXPECT_TRUE(report.reset_keys.empty()) << text;
    EXPECT_EQ(report.settings, DesktopSettings::defaults()) << text;
  }
}

// Covers forms that look odd but are accepted, all in one text: nulls for optional values, records
// with members left out, retired keys, and unknown keys, even repeated.
TEST(SettingsLoad, PresentValuesAreKept) {
  TempHome home;
  auto s = load_text(home, with(R"(
    "director_settings": {"mode": "manual"},
    "download_paths": {"llm": "/data/llm"},
    "model_dirs": [],
    "bridge_bind_address": null, "active_image_model_id": null, "active_llm_model_id": "qwen",
    "active_sampling_config": null,
    "max_personas_override": 3,
    "vram_auto_swap_mode": {"force_swap": null},
    "active_loras": [{"id": "detail", "weight": 0.5}, {"id": "plain"}],
    "llm_backend": {"kind": "ollama"}, "network_preference": null,
    "unknown": [1, 2, {"a": null}], "unknown": "twice is fine",
    "locale2": "")"));
  // The number 3 stands at the top level, where max_personas_override is not a known key, so it
  // must not end up in the director record.
  EXPECT_EQ(s.director_settings, (DirectorSettings{std::nullopt, std::nullopt, DirectorMode::manual}));
  EXPECT_EQ(s.download_paths.llm, "/data/llm");
  // Only llm was given; a path left out of the record takes its own default.
  EXPECT_EQ(s.download_paths.image, home.app_data() / "image" / "models");
  // An empty list is a choice of its own and is not filled with the default folder.
  EXPECT_TRUE(s.model_dirs.empty());
  EXPECT_EQ(s.active_llm_model_id, "qwen");
  EXPECT_FALSE(s.bridge_bind_address);
  // The mode may also be an object with the mode's name as its one key and null as its value.
  EXPECT_EQ(s.vram_auto_swap_mode, config::vram_swap::VramSwapMode::force_swap);
  ASSERT_EQ(s.active_loras.size(), 2u);
  EXPECT_EQ(s.active_loras[0].weight, 0.5f);
  // The second entry has no weight and gets 1.
  EXPECT_EQ(s.active_loras[1].weight, 1.0f);
  // The key locale2 shares a prefix with locale but must not be taken for it.
  EXPECT_EQ(s.locale, "de");
}

// The counterpart to the refused " x" above: after the record, white space is the only thing
// allowed.
TEST(SettingsLoad, TrailingWhiteSpaceIsFine) {
  TempHome home;
  EXPECT_EQ(load_text(home, std::string(with("")) + " \n\t\r\n").backend_port, 4000);
}

// Pins key order, two-space indent, nulls for unset optionals and the absence of a final newline.
// Changing any of these alters the files users have, even if they still read back the same.
TEST(SettingsSave, DefaultRecordFileFormIsExact) {
  TempHome home;
  ASSERT_TRUE(save(DesktopSettings::defaults()));
  // The path is spliced into the expected text as it is, so it must hold nothing that JSON would
  // escape.
  const auto d = home.app_data().string();
  const std::string expected = "{\n"
      "  \"backend_port\": 11436,\n"
      "  \"autostart\": false,\n"
      "  \"locale\": \"en\",\n"
      "  \"hf_api_enabled\": true,\n"
      "  \"civitai_api_enabled\": true,\n"
      "  \"bridge_bind_address\": null,\n"
      "  \"active_image_model_id\": null,\n"
      "  \"active_llm_model_id\": null,\n"
      "  \"active_loras\": [],\n"
      "  \"bridge_auto_start\": true,\n"
      "  \"model_dirs\": [\n"
      "    \"" + d + "/models\"\n"
      "  ],\n"
      "  \"download_paths\": {\n"
      "    \"llm\": \"" + d + "/models\",\n"
      "    \"image\": \"" + d + "/image/models\",\n"
      "    \"lora\": \"" + d + "/image/loras\"\n"
      "  },\n"
      "  \"active_sampling_config\": null,\n"
      "  \"active_runtime_config\": {\n"
      "    \"context_length\": null,\n"
      "    \"gpu_layers\": null,\n"
      "    \"gpu_offload_auto\": null,\n"
      "    \"cpu_threads\": null,\n"
      "    \"eval_batch_size\": null,\n"
      "    \"max_concurrent\": null,\n"
      "    \"flash_attention\": null,\n"
      "    \"keep_in_memory\": null,\n"
      "    \"unified_kv_cache\": null,\n"
      "    \"rope_freq_base\": null,\n"
      "    \"rope_freq_scale\": null,\n"
      "    \"tensor_split\": null,\n"
      "    \"gpu_devices\": null\n"
      "  },\n"
      "  \"director_settings\": {\n"
      "    \"director_model_id\": null,\n"
      "    \"max_personas_override\": null,\n"
      "    \"mode\": \"auto\"\n"
      "  },\n"
      "  \"require_attested_clients\": false,\n"
      "  \"vram_auto_swap_mode\": \"auto\"\n"
      "}";
  EXPECT_EQ(read_file(home.app_data() / "settings.json"), expected);
}

// Gives fields values other than their defaults, since a field lost on the way would come back as
// its default and go unnoticed if the two were equal.
TEST(SettingsSave, RoundTripsEveryField) {
  TempHome home;
  auto s = DesktopSettings::defaults();
  // Zero and the empty locale are values at the edge; neither may be mistaken for a missing one.
  s.backend_port = 0;
  s.autostart = true;
  s.locale = "";
  s.hf_api_enabled = false;
  s.civitai_api_enabled = false;
  s.bridge_bind_address = "192.0.2.1";
  // The quotes here and the line break below have to be escaped on writing and restored on
  // reading.
  s.active_image_model_id = "sdxl \"base\"";
  s.active_llm_model_id = "qwen\n2";
  s.active_loras = {{"a", 0.7f}, {"b", -4.0f}};
  s.bridge_auto_start = false;
  // A space and a letter outside ASCII show that paths survive as UTF-8.
  s.model_dirs = {"/m1", "/m 2/ü"};
  s.download_paths = {"/l", "", "/r"};
  SamplingConfig c{0.7f, 0.9f, 40, 512};
  c.stop = std::vector<std::string>{"<|im_end|>"};
  c.seed = -1;
  c.grammar = "";
  s.active_sampling_config = c;
  s.active_runtime_config.context_length = 8192;
  s.active_runtime_config.flash_attention = true;
  s.active_runtime_config.rope_freq_scale = 0.25f;
  // The blanks at both ends must come back too, so the text is stored untrimmed.
  s.active_runtime_config.tensor_split = " 3,1 ";
  // 4294967295 is the largest 32-bit unsigned number; one more is refused on reading.
  s.director_settings = {"director", 4294967295u, DirectorMode::manual};
  s.require_attested_clients = true;
  s.vram_auto_swap_mode = config::vram_swap::VramSwapMode::force_coexist;
  ASSERT_TRUE(save(s));
  EXPECT_EQ(load(), s);
  // A float is written in its short form. Widened to double first, 0.7f would come out as
  // 0.699999988 and so on; the comma in the search makes sure no more digits follow.
  EXPECT_NE(read_file(home.app_data() / "settings.json").find("\"temperature\": 0.7,"), std::string::npos);
}

// The record has no place for these keys, so one load and save drops them from the file, whatever
// they held.
TEST(SettingsSave, RetiredAndUnknownKeysVanish) {
  TempHome home;
  auto s = load_text(home, with(R"("llm_backend": "x", "network_preference": [1], "extra": {})"));
  ASSERT_TRUE(save(s));
  auto text = read_file(home.app_data() / "settings.json");
  EXPECT_EQ(text.find("llm_backend"), std::string::npos);
  EXPECT_EQ(text.find("network_preference"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

// A path that is not UTF-8 has no JSON text, so the save fails as a whole and must do so before
// the old file is touched.
TEST(SettingsSave, InvalidUtf8PathIsRefusedAndFileUntouched) {
  TempHome home;
  write_file(home.app_data() / "settings.json", with(""));
  auto s = load();
  // The byte 0xff never occurs in UTF-8.
  s.model_dirs.push_back(std::filesystem::path("/bad\xff"));
  auto r = save(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(home.app_data() / "settings.json"), with(""));
  // The bad folder is taken out again, so the second refusal can only come from the lora path. Its
  // 0xc3 opens a two-byte character that never ends.
  s.model_dirs.pop_back();
  s.download_paths.lora = "/bad\xc3";
  EXPECT_FALSE(save(s));
}

// Lists files set aside by save() in a stable order. Names are matched by prefix only, as the rest
// varies with the time.
std::vector<std::filesystem::path> kept_files(const TempHome& home) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(home.app_data()))
    if (e.path().filename().string().starts_with("settings.json.unreadable")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Follows one file through load, save and two more damages. Loading alone neither warns nor moves
// anything; the copy is made at the moment the file would be lost.
TEST(SettingsSave, DamagedFileIsKeptUnderADatedNameBeforeItIsReplaced) {
  TempHome home;
  std::vector<std::string> warnings;
  log::set_capture_hook([&](const log::Record& r) {
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  });
  // The locale appears twice, so it is refused and falls back to "en". The other two values equal
  // their defaults, which is why the loaded record is exactly the default one.
  const std::string bad = R"({"backend_port": 11436, "autostart": false, "locale": "en", "locale": "x"})";
  write_file(home.app_data() / "settings.json", bad);
  auto s = load();  // silent, untouched
  EXPECT_EQ(s, DesktopSettings::defaults());
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(kept_files(home).empty());
  s.locale = "fr";
  ASSERT_TRUE(save(s));
  auto kept = kept_files(home);
  ASSERT_EQ(kept.size(), 1u);
  // The damaged text is kept byte for byte, both locales included.
  EXPECT_EQ(read_file(kept[0]), bad);
  // settings.json.unreadable-YYYYMMDD-HHMMSS
  const auto name = kept[0].filename().string();
  // The date takes 8 characters, the dash 1 and the time 6, together 15. As the time is last, the
  // dash is the seventh character from the end.
  ASSERT_EQ(name.size(), std::string("settings.json.unreadable-").size() + 15) << name;
  EXPECT_EQ(name[name.size() - 7], '-');
  EXPECT_EQ(load().locale, "fr");
  // The one warning comes from the save; the loads before and after it add none.
  EXPECT_EQ(warnings.size(), 1u);
  // A file that reads whole is not kept again.
  ASSERT_TRUE(save(s));
  EXPECT_EQ(kept_files(home).size(), 1u);
  // A second damage keeps its own file beside the first, in the same second or not.
  write_file(home.app_data() / "settings.json", "junk");
  // The same good record is saved over each new damage, so both saves succeed and each must set a
  // file aside first.
  ASSERT_TRUE(save(s));
  write_file(home.app_data() / "settings.json", "more junk");
  ASSERT_TRUE(save(s));
  kept = kept_files(home);
  ASSERT_EQ(kept.size(), 3u);
  // The contents are compared as a set because the test does not rely on which name sorts first
  // when files are kept within the same second.
  std::set<std::string> bytes;
  for (const auto& k : kept) bytes.insert(read_file(k));
  EXPECT_EQ(bytes, (std::set<std::string>{bad, "junk", "more junk"}));
  log::set_capture_hook(nullptr);
}

// With no old file there is nothing to set aside, and the first save must not fail for lack of
// one.
TEST(SettingsSave, MissingFileIsNotKept) {
  TempHome home;
  ASSERT_TRUE(save(DesktopSettings::defaults()));
  EXPECT_TRUE(kept_files(home).empty());
}

// A save neither replaces nor renames a directory; it fails and leaves the content where it is,
// while loading still gives usable defaults.
TEST(SettingsSave, DirectoryInPlaceOfTheFileIsLeftAloneAndSavesFail) {
  TempHome home;
  std::filesystem::create_directories(home.app_data() / "settings.json" / "inside");
  EXPECT_EQ(load_report().state, FileState::directory);
  EXPECT_EQ(load(), DesktopSettings::defaults());
  EXPECT_FALSE(save(DesktopSettings::defaults()));
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "settings.json" / "inside"));
  EXPECT_TRUE(kept_files(home).empty());
}

// Same keys, order and nulls as the file form, only without the layout.
TEST(SettingsForms, CompactFormHasNoWhiteSpace) {
  TempHome home;
  auto s = DesktopSettings::defaults();
  // Fixed paths replace those of the temporary home, so the expected text can be written out in
  // full.
  s.model_dirs = {"/m"};
  s.download_paths = {"/a", "/b", "/c"};
  auto text = to_compact_text(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"backend_port":11436,"autostart":false,"locale":"en","hf_api_enabled":true,)"
            R"("civitai_api_enabled":true,"bridge_bind_address":null,"active_image_model_id":null,)"
            R"("active_llm_model_id":null,"active_loras":[],"bridge_auto_start":true,"model_dirs":["/m"],)"
            R"("download_paths":{"llm":"/a","image":"/b","lora":"/c"},"active_sampling_config":null,)"
            R"("active_runtime_config":{"context_length":null,"gpu_layers":null,"gpu_offload_auto":null,)"
            R"("cpu_threads":null,"eval_batch_size":null,"max_concurrent":null,"flash_attention":null,)"
            R"("keep_in_memory":null,"unified_kv_cache":null,"rope_freq_base":null,"rope_freq_scale":null,)"
            R"("tensor_split":null,"gpu_devices":null},"director_settings":{"director_model_id":null,)"
            R"("max_personas_override":null,"mode":"auto"},"require_attested_clients":false,)"
            R"("vram_auto_swap_mode":"auto"})");
  // A part of the record can be written by itself and gives the same text as inside the whole.
  EXPECT_EQ(json::to_compact(s.download_paths), R"({"llm":"/a","image":"/b","lora":"/c"})");
}

// In an array, values are matched by position in the order of the written keys, so the fourth
// element is hf_api_enabled. Elements missing at the end take their defaults, but the first three
// are required.
TEST(SettingsForms, ArrayFormOfTheRecordReads) {
  TempHome home;
  auto s = json::from_text<DesktopSettings>(R"([1, true, "nl", false])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->backend_port, 1);
  EXPECT_FALSE(s->hf_api_enabled);
  EXPECT_TRUE(s->civitai_api_enabled);
  auto short_form = json::from_text<DesktopSettings>(R"([1, true])");
  ASSERT_FALSE(short_form);
  // The length given is the number of elements found, 2, against the 17 of a full record. Column 9
  // is the closing bracket, the last of the text's nine characters.
  EXPECT_EQ(short_form.error().message,
            "invalid length 2, expected struct DesktopSettings with 17 elements at line 1 column 9");
}

// Each inner block sets XDG_DATA_HOME for its own length only, so the cases do not affect each
// other.
TEST(AppDataDir, FollowsXdgRules) {
  TempHome home;
  EXPECT_EQ(app_data_dir(), home.home() / ".local/share/com.quorva.desktop");
  {
    // The XDG rules call for absolute paths; a relative one is ignored and the folder below the
    // home is used.
    ScopedEnv rel("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(app_data_dir(), home.home() / ".local/share/com.quorva.desktop");
  }
  {
    ScopedEnv abs("XDG_DATA_HOME", (home.home() / "data").string());
    EXPECT_EQ(app_data_dir(), home.home() / "data/com.quorva.desktop");
    // Asking for the folder also creates it, and the same goes for the logs folder, so callers can
    // write there at once.
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "data/com.quorva.desktop"));
    EXPECT_EQ(logs_dir(), home.home() / "data/com.quorva.desktop/logs");
    EXPECT_TRUE(std::filesystem::is_directory(logs_dir()));
    // The download roots are named, not created.
    EXPECT_FALSE(std::filesystem::exists(default_image_download_dir()));
  }
}

}  // namespace
}  // namespace quorva::config
