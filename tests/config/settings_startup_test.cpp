// The start's read of the settings file: what a damaged file costs, where it is kept, what the window is told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "support/temp_home.hpp"

namespace quorva::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Finds the files set aside by a start, by name prefix alone, so whatever follows "unreadable" in
// the name still counts.
std::vector<fs::path> kept_files(const TempHome& home) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(home.app_data()))
    if (e.path().filename().string().starts_with("settings.json.unreadable")) out.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes an index such as kept[0] repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The warnings logged while it lives, as "message key=value ...".
class Warnings {
 public:
  // The hook holds a pointer to this object, so the object must stay in place and outlive every
  // logging call made while the hook is set.
  Warnings() {
    diagnostics::log::set_capture_hook([this](const diagnostics::log::Record& r) {
      if (r.level != diagnostics::log::Level::warn) return;
      // The line is built before the lock is taken, which keeps the locked part to the push. A
      // record with the field key=locale ends in " key=locale".
      std::string line = r.message;
      for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    });
  }
  // Unsetting the hook here keeps later log records from reaching a destroyed object.
  ~Warnings() { diagnostics::log::set_capture_hook(nullptr); }
  // Returns a copy, so callers can walk the lines without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Looks for a substring in each line and takes the lock only through lines(); locking mu_ here
  // as well would deadlock, as std::mutex is not recursive.
  bool has(std::string_view part) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  // Guards lines_, which the hook writes and the test body reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The file form of a record that must be writable: value() throws if the record cannot be turned
// into text.
std::string record_text(const DesktopSettings& s) { return to_file_text(s).value(); }

// Files that read before read the same: no notice, no copy, not a byte rewritten.
TEST(SettingsAtStart, FilesThatReadWholeAreUntouched) {
  TempHome home;
  // The defaults carry paths below the current home, so this record names folders of the outer
  // home even when it is read under another one later.
  auto full = DesktopSettings::defaults();
  full.backend_port = 4000;
  full.hf_api_enabled = false;
  full.active_llm_model_id = "qwen";
  full.director_settings = {"director", 4, DirectorMode::manual};
  full.active_loras = {{"detail", 0.5f}};
  // Five forms that count as whole: a full record, the three required keys alone, retired and
  // repeated unknown keys, the positional array form, and trailing white space.
  const std::string texts[] = {
      record_text(full),
      R"({"backend_port": 11436, "autostart": false, "locale": "en"})",
      R"({"backend_port": 1, "autostart": true, "locale": "nl", "llm_backend": {"a": 1}, "network_preference": null,
          "unknown": [1], "unknown": 2})",
      R"([1, true, "nl", false])",
      std::string(R"({"backend_port": 1, "autostart": true, "locale": "nl"})") + " \n\t\r\n",
  };
  for (const auto& text : texts) {
    // Each text gets its own home, so a kept copy or a rewritten file from one round cannot show
    // up in the next.
    TempHome own;
    Warnings warnings;
    write_file(own.app_data() / "settings.json", text);
    // The strict read has to happen after the inner home exists: missing keys take defaults whose
    // paths come from that home, and load_at_start() fills in the same ones.
    const auto strict = storage::json::from_text<DesktopSettings>(text);
    ASSERT_TRUE(strict) << text;
    const auto start = load_at_start();
    EXPECT_EQ(start.settings, *strict) << text;
    EXPECT_FALSE(start.notice) << text;
    // Compared byte for byte, so even a rewrite that only changed the spacing or dropped the
    // unknown keys would fail.
    EXPECT_EQ(read_file(own.app_data() / "settings.json"), text);
    EXPECT_TRUE(kept_files(own).empty()) << text;
    EXPECT_TRUE(warnings.lines().empty()) << text;
  }
  // No file at all: nothing to tell either, and nothing written.
  const auto start = load_at_start();
  // The inner homes are gone by now, so this start looks in the outer home, which never got a
  // settings file.
  EXPECT_FALSE(start.notice);
  EXPECT_FALSE(fs::exists(home.app_data() / "settings.json"));
}

// One way to spoil the file and what the start must make of it: the state, the refused keys and
// the values it goes on with.
struct Damage {
  const char* name;
  // Gets the path of settings.json inside a fresh home and leaves the damaged file there.
  std::function<void(const fs::path& file)> make;
  FileState state;
  // Refused keys in the order the notice lists them; empty when nothing of the file could be used.
  std::vector<std::string> reset;
  std::function<void(const DesktopSettings&)> check;  // the values the start goes on with
  // Set where the damage rests on file permissions, which do not stop root.
  bool skip_as_root = false;
};

// Must run while the test's home is in place, because the default paths are derived from it.
void is_default(const DesktopSettings& s) { EXPECT_EQ(s, DesktopSettings::defaults()); }

// Each damage goes through one start, then the notice, the kept file, the newly saved file and the
// log are checked against each other.
TEST(SettingsAtStart, ADamagedFileCostsOnlyItsDamageAndIsKept) {
  // Only hf_api_enabled is wrong here, "no" instead of a boolean. The values around it differ from
  // their defaults, so a reset of more than that one key would show.
  const std::string one_bad = R"({"backend_port": 4000, "autostart": true, "locale": "de", "hf_api_enabled": "no",
    "active_llm_model_id": "qwen", "director_settings": {"director_model_id": "d", "mode": "manual"}})";
  const Damage damages[] = {
      {"one bad field", [&](const fs::path& f) { write_file(f, one_bad); }, FileState::partial, {"hf_api_enabled"},
       [](const DesktopSettings& s) {
         EXPECT_EQ(s.backend_port, 4000);
         EXPECT_TRUE(s.autostart);
         EXPECT_EQ(s.locale, "de");
         EXPECT_TRUE(s.hf_api_enabled);
         EXPECT_EQ(s.active_llm_model_id, "qwen");
         // The missing max_personas_override is simply unset and is not listed as refused.
         EXPECT_EQ(s.director_settings, (DirectorSettings{"d", std::nullopt, DirectorMode::manual}));
       }},
      {"wrong types", [](const fs::path& f) {
         write_file(f, R"({"backend_port": "4000", "autostart": true, "locale": 7, "civitai_api_enabled": false})");
       }, FileState::partial, {"backend_port", "locale"},
       [](const DesktopSettings& s) {
         // The text "4000" is not converted to a number, so the port goes back to its default.
         EXPECT_EQ(s.backend_port, kDefaultBridgePort);
         EXPECT_TRUE(s.autostart);
         EXPECT_EQ(s.locale, "en");
         EXPECT_FALSE(s.civitai_api_enabled);
       }},
      {"junk", [](const fs::path& f) { write_file(f, "\x01\x02 not json {"); }, FileState::unreadable, {}, is_default},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, FileState::unreadable, {}, is_default},
      {"not an object", [](const fs::path& f) { write_file(f, "42"); }, FileState::unreadable, {}, is_default},
      {"unreadable", [](const fs::path& f) {
         // The content itself is a good record; only the mode makes it unreadable, so the defaults
         // must come from the failed read.
         write_file(f, R"({"backend_port": 4000, "autostart": true, "locale": "de"})");
         ::chmod(f.c_str(), 0);
       }, FileState::unreadable, {}, is_default, /*skip_as_root=*/true},
      {"huge", [](const fs::path& f) {
         // The record is sound and trailing spaces are allowed, so size is the only ground for
         // refusal: the padding alone is as long as the limit, and the record puts it over.
         write_file(f, R"({"backend_port": 4000, "autostart": true, "locale": "de"})" +
                           std::string(kMaxSettingsFileBytes, ' '));
       }, FileState::too_large, {}, is_default},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    if (d.skip_as_root && ::geteuid() == 0) continue;  // root reads a file of mode 000
    TempHome home;
    Warnings warnings;
    const auto file = home.app_data() / "settings.json";
    d.make(file);
    std::string before;
    // A file of mode 000 cannot be read back here, so for that case the mode is compared later
    // instead of the bytes.
    if (!d.skip_as_root) before = read_file(file);

    const auto start = load_at_start();
    d.check(start.settings);
    ASSERT_TRUE(start.notice);
    EXPECT_EQ(start.notice->state, d.state);
    // Compares the order too: for the wrong types it is backend_port, then locale, as in the file.
    EXPECT_EQ(start.notice->reset_keys, d.reset);
    EXPECT_EQ(start.notice->path, file);
    // The old file is kept whole by its rename, unreadable or huge alike.
    const auto kept = kept_files(home);
    // Asserted before kept[0] is used; an empty list would make that index invalid.
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(start.notice->kept_as, kept[0]);
    if (d.skip_as_root) {
      struct ::stat st {};
      // Neither stat nor a rename needs read permission on the file itself, so both work at mode
      // 000. The unchanged mode also shows that the file was moved, not copied into a new one.
      ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0u);
    } else {
      EXPECT_EQ(read_file(kept[0]), before);
    }
    // What the start goes on with is saved, so every later reader sees the same record.
    const auto after = load_report();
    // The second read finds a whole file in place of the damaged one, so the next start has
    // nothing to report.
    EXPECT_EQ(after.state, FileState::whole);
    EXPECT_EQ(after.settings, start.settings);
    // Each refused key is logged by name; a file that did not read at all, with its state.
    for (const auto& key : d.reset) EXPECT_TRUE(warnings.has("key=" + key)) << key;
    // With no refused keys there is no key name to log, so the warning is looked up by its state.
    if (d.reset.empty()) {
      EXPECT_TRUE(warnings.has(std::string("state=") + std::string(to_string(d.state))));
    }
    EXPECT_TRUE(warnings.has("kept it before replacing it"));
  }
}

// One wrong value inside the director record costs only itself: the other two keep what the file says, and
// the log and the window's notice name the member.
TEST(SettingsAtStart, AWrongDirectorValueCostsOnlyItself) {
  // Each case spoils one member and gives the other two values that differ from their defaults,
  // where they are present. 4294967296 is one more than a 32-bit unsigned number can hold, and
  // "Manual" fails on its capital letter. With "d" and "e" both given as the model id, neither is
  // taken and the id is left unset.
  const struct {
    const char* member;
    const char* record;  // the director record as the file holds it
    DirectorSettings expected;
  } cases[] = {
      {"director_model_id", R"({"director_model_id": 7, "max_personas_override": 777, "mode": "manual"})",
       {std::nullopt, 777, DirectorMode::manual}},
      {"director_model_id", R"({"director_model_id": "d", "director_model_id": "e", "max_personas_override": 777,
                               "mode": "manual"})",
       {std::nullopt, 777, DirectorMode::manual}},
      {"max_personas_override", R"({"director_model_id": "d", "max_personas_override": "777", "mode": "manual"})",
       {"d", std::nullopt, DirectorMode::manual}},
      {"max_personas_override", R"({"director_model_id": "d", "max_personas_override": -1, "mode": "manual"})",
       {"d", std::nullopt, DirectorMode::manual}},
      {"max_personas_override", R"({"director_model_id": "d", "max_personas_override": 4294967296, "mode": "manual"})",
       {"d", std::nullopt, DirectorMode::manual}},
      {"mode", R"({"director_model_id": "d", "max_personas_override": 777, "mode": "Manual"})",
       {"d", 777, DirectorMode::auto_}},
      {"mode", R"({"director_model_id": "d", "max_personas_override": 777, "mode": null})",
       {"d", 777, DirectorMode::auto_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    TempHome home;
    Warnings warnings;
    // The record is spliced in as the last member, so the closing brace added after it ends the
    // outer object.
    write_file(home.app_data() / "settings.json",
               std::string(R"({"backend_port": 4000, "autostart": true, "locale": "de", "director_settings": )") +
                   c.record + "}");
    const auto start = load_at_start();
    EXPECT_EQ(start.settings.director_settings, c.expected);
    // The port differs from the default, which shows that the refusal stayed inside the director
    // record.
    EXPECT_EQ(start.settings.backend_port, 4000);
    ASSERT_TRUE(start.notice);
    EXPECT_EQ(start.notice->state, FileState::partial);
    // A refused member is named by its path, for example "director_settings.mode", while a refused
    // record has just "director_settings".
    const std::string key = std::string("director_settings.") + c.member;
    EXPECT_EQ(start.notice->reset_keys, std::vector<std::string>{key});
    EXPECT_TRUE(warnings.has("settings: a value was refused; its default is used key=" + key));
    // What the start goes on with is saved whole.
    EXPECT_EQ(load_report().settings.director_settings, c.expected);
  }
  // A record that is no record at all is still one key.
  TempHome home;
  // A string has no members to save, so the record falls back as a whole and the outer key is the
  // one reported.
  write_file(home.app_data() / "settings.json",
             R"({"backend_port": 4000, "autostart": true, "locale": "de", "director_settings": "manual"})");
  const auto start = load_at_start();
  EXPECT_EQ(start.settings.director_settings, DirectorSettings{});
  ASSERT_TRUE(start.notice);
  EXPECT_EQ(start.notice->reset_keys, std::vector<std::string>{"director_settings"});
}

// Both starts will often fall in the same second, so a name made from the time alone would not do:
// the second file must not replace the first.
TEST(SettingsAtStart, TwoDamagesInARowKeepTwoFiles) {
  TempHome home;
  const auto file = home.app_data() / "settings.json";
  write_file(file, "first damage");
  const auto first = load_at_start();
  // By now the first start has saved defaults under this name; this overwrites them with a second,
  // partial damage.
  write_file(file, R"({"backend_port": 4000, "autostart": "second", "locale": "de"})");
  const auto second = load_at_start();
  // Both optionals are checked before they are dereferenced below.
  ASSERT_TRUE(first.notice && first.notice->kept_as);
  ASSERT_TRUE(second.notice && second.notice->kept_as);
  EXPECT_NE(*first.notice->kept_as, *second.notice->kept_as);
  EXPECT_EQ(read_file(*first.notice->kept_as), "first damage");
  EXPECT_EQ(read_file(*second.notice->kept_as), R"({"backend_port": 4000, "autostart": "second", "locale": "de"})");
  EXPECT_EQ(kept_files(home).size(), 2u);
  // Only autostart was refused in the second file, so its port is still used.
  EXPECT_EQ(second.settings.backend_port, 4000);
}

// A directory is not renamed out of the way. The start goes on with defaults, saves nothing over
// it, and says so in the notice and the log.
TEST(SettingsAtStart, ADirectoryInPlaceOfTheFileIsReportedAndLeftAlone) {
  TempHome home;
  Warnings warnings;
  const auto file = home.app_data() / "settings.json";
  // This makes settings.json itself a directory; the child shows afterwards that its content was
  // left in place.
  fs::create_directories(file / "keep-me");
  const auto start = load_at_start();
  EXPECT_EQ(start.settings, DesktopSettings::defaults());
  ASSERT_TRUE(start.notice);
  EXPECT_EQ(start.notice->state, FileState::directory);
  // An empty kept_as tells the window that the old entry is still where it was.
  EXPECT_FALSE(start.notice->kept_as);
  EXPECT_TRUE(fs::is_directory(file / "keep-me"));
  EXPECT_TRUE(kept_files(home).empty());
  EXPECT_TRUE(warnings.has("is a directory"));
}

TEST(SettingsAtStart, NoticeJsonForm) {
  // Built by hand, without touching the disk, so the text to compare does not depend on a home or
  // on the time.
  SettingsNotice notice{FileState::partial, {"hf_api_enabled", "locale"}, "/h/settings.json",
                        fs::path("/h/settings.json.unreadable-20261215-113000")};
  storage::json::Writer w;
  notice.write(w);
  EXPECT_EQ(w.take(), R"({"state":"partial","reset_keys":["hf_api_enabled","locale"],"path":"/h/settings.json",)"
                      R"("kept_as":"/h/settings.json.unreadable-20261215-113000"})");
  // With nothing kept and nothing reset, the members are still written, as null and an empty list,
  // so the reader of the notice always finds the same four keys.
  SettingsNotice stayed{FileState::directory, {}, "/h/settings.json", std::nullopt};
  storage::json::Writer w2;
  stayed.write(w2);
  EXPECT_EQ(w2.take(), R"({"state":"directory","reset_keys":[],"path":"/h/settings.json","kept_as":null})");
}

}  // namespace
}  // namespace quorva::config
