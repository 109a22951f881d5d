// The settings record on a booted state: get_settings, save_settings' checks, logs and bridge stop, and the
// autostart entry.
#include "ipc/commands/settings/record.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>

#include "ipc/commands/autostart.hpp"
#include "ipc/settings/settings_fixture.hpp"
#include "network/bridge_harness.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"

namespace quorva::ipc::commands::settings::record {
namespace {

using nlohmann::json;

// Each row changes the bind address together with an unrelated flag, which shows both the verdict
// on the address and that a refused record is dropped as a whole.
TEST_F(SettingsCommands, SaveSettingsBindAddresses) {
  // Loopback addresses, host names and incomplete addresses are refused. Spaces alone are refused
  // too, although the empty string passes: only a truly empty value escapes the check.
  struct Case {
    json address;
    bool passes;
    json stored;  // as get_settings then answers it
  } cases[] = {
      {"127.0.0.1", false, nullptr},  {"127.5.5.5", false, nullptr},    {"::1", false, nullptr},
      {"example.com", false, nullptr}, {"192.168.1", false, nullptr},   {"   ", false, nullptr},
      {"0.0.0.0", true, "0.0.0.0"},    {"::", true, "::"},              {"192.168.1.20", true, "192.168.1.20"},
      {" 192.168.1.20 ", true, "192.168.1.20"},  // stored as the address the bridge binds
      {"", true, ""},                             // empty: not checked, kept
      {nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.dump());
    // Saved before every row, so that each address is tried against the same starting record and
    // not against what the last row left.
    ASSERT_TRUE(call("save_settings", save(json::parse(R"({"backend_port":11436,"autostart":false,"locale":"en"})"))).ok);
    auto record = settings_json();
    record["bridge_bind_address"] = c.address;
    record["hf_api_enabled"] = false;  // a second change that must not land when the address is refused
    const auto answer = call("save_settings", save(record));
    EXPECT_EQ(answer.ok, c.passes) << answer.json;
    if (!c.passes) {
      EXPECT_EQ(answer.json, R"({"kind":"invalid_input"})");
      // The flag was sent as false in the same record. That it is still true in memory and in the
      // store shows the checks run before any key is applied.
      EXPECT_TRUE(live().hf_api_enabled);
      EXPECT_TRUE(stored().hf_api_enabled);
      continue;
    }
    EXPECT_EQ(settings_json()["bridge_bind_address"], c.stored);
    EXPECT_EQ(stored(), live());
  }
}

TEST_F(SettingsCommands, SaveSettingsChecksEachChangedKey) {
  // The stored record is the default one; a key sent back unchanged is never checked.
  struct Case {
    const char* label;
    const char* key;
    json value;
    bool passes;
  } cases[] = {
      {"locale with a digit", "locale", "de1", false},
      {"locale of 17 letters", "locale", std::string(17, 'a'), false},
      {"locale with hyphen", "locale", "pt-BR", true},
      {"no model folder", "model_dirs", json::array(), false},
      {"a model folder with a newline", "model_dirs", json::array({"/a\nb"}), false},
      {"a model folder of 4097 bytes", "model_dirs", json::array({std::string("/").append(4096, 'm')}), false},
      {"relative model folders are allowed", "model_dirs", json::array({"models", "/opt/m"}), true},
      {"a relative download folder", "download_paths", json{{"llm", "models"}, {"image", "/i"}, {"lora", "/l"}}, false},
      {"an empty download folder", "download_paths", json{{"llm", "/m"}, {"image", ""}, {"lora", "/l"}}, false},
      {"a download folder with a tab", "download_paths", json{{"llm", "/m"}, {"image", "/i\t"}, {"lora", "/l"}}, false},
      {"absolute download folders", "download_paths", json{{"llm", "/m"}, {"image", "/i"}, {"lora", "/l"}}, true},
      {"an active model id with a control", "active_llm_model_id", "qwen\x1b", false},
      {"an active model id of 513 bytes", "active_llm_model_id", std::string(513, 'q'), false},
      {"an active model id of 512 bytes", "active_llm_model_id", std::string(512, 'q'), true},
      {"an empty active image id", "active_image_model_id", "", false},
      {"an active image id", "active_image_model_id", "sdxl", true},
  };
  const auto original = settings_json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what a passing row stored, so that each row differs from the stored record in its own
    // key and the one flag below.
    ASSERT_TRUE(call("save_settings", save(original)).ok);
    auto record = original;
    record[c.key] = c.value;
    // A valid second change. In a refused row the comparison with the original record would expose
    // it if it had landed.
    record["civitai_api_enabled"] = false;
    const auto answer = call("save_settings", save(record));
    EXPECT_EQ(answer.ok, c.passes) << answer.json;
    if (c.passes) {
      EXPECT_EQ(settings_json()[c.key], c.value);
    } else {
      EXPECT_EQ(answer.json, R"({"kind":"invalid_input"})");
      EXPECT_EQ(settings_json(), original);
      EXPECT_EQ(stored(), live());
    }
  }
}

TEST_F(SettingsCommands, SaveSettingsMirrorsTheLiveCellsAndLogsEachToggleOnce) {
  testing::LogCapture logs;
  auto record = settings_json();
  record["hf_api_enabled"] = false;
  record["civitai_api_enabled"] = false;
  record["require_attested_clients"] = true;
  record["active_image_model_id"] = "sdxl-base";
  ASSERT_TRUE(call("save_settings", save(record)).ok);
  // Both saves fall under the same log capture, so the single record expected for each message
  // below also proves that this one logged nothing.
  ASSERT_TRUE(call("save_settings", save(record)).ok);  // the same again: nothing toggles

  const struct {
    const char* message;
    const char* enabled;
  } toggles[] = {{"settings: hf_api_enabled toggled (gates HF search / tree / download)", "false"},
                 {"settings: civitai_api_enabled toggled (gates Civitai search / sidecar / lora-meta)", "false"},
                 {"settings: require_attested_clients toggled (T-SEC-06 paranoid mode)", "true"}};
  for (const auto& t : toggles) {
    SCOPED_TRACE(t.message);
    const auto found = logs.with_message(t.message);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].target, "quorva_desktop_lib::ipc::commands::settings");
    EXPECT_EQ(testing::LogCapture::field(found[0], "enabled"), t.enabled);
  }
  // These values live in cells of their own beside the record, and other code may read them there.
  // A save that updated only the record would leave them stale.
  EXPECT_TRUE(state_->require_attested_clients->load());
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), std::optional<std::string>("sdxl-base"));
  EXPECT_EQ(ok("get_require_attested_clients"), true);
}

TEST_F(SettingsCommands, AFailedSaveIsIoErrorAndMemoryKeepsTheChange) {
  auto record = settings_json();
  record["backend_port"] = 12000;
  record["require_attested_clients"] = true;
  break_settings_file();
  EXPECT_EQ(kind("save_settings", save(record)), "io_error");
  EXPECT_EQ(settings_json()["backend_port"], 12000);
  // Here the live flag follows the record although the save failed. The separate command
  // set_require_attested_clients behaves differently and leaves the flag alone until its save
  // succeeds.
  EXPECT_TRUE(state_->require_attested_clients->load());

  // The file is still broken, so the single-value setter meets the same failure and must also keep
  // its change in memory.
  EXPECT_EQ(kind("set_locale", {{"locale", "de"}}), "io_error");
  EXPECT_EQ(ok("get_locale"), "de");
}

// Sets or clears a folder's immutable flag; the errno when the file system or the process cannot.
int set_immutable(const std::filesystem::path& folder, bool on) {
  // A read-only descriptor is enough for the flag calls, and O_DIRECTORY makes the open fail on
  // anything but a folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  // The present flags are read first because the set call replaces the whole word; only the
  // immutable bit is then switched and the others go back as they were.
  int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (error == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // This can fail even for root, on a file system without such flags or in a container lacking
    // the capability. errno is kept at once, before close can overwrite it.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

// A fault under the data folder for as long as it lives; `left_out` says why none could be made here.
struct WriteFault {
  // Holds the mount for the two faults that need one. It is empty for the permission fault, which
  // uses `undo` instead.
  std::optional<testing::FullDisk> disk;
  std::function<void()> undo;
  // Empty means the fault is in place. The test reads this to tell a fault that cannot be made
  // here from one that was made and must be noticed.
  std::string left_out;
  WriteFault() = default;
  // A copy would run `undo` a second time, so the object is built in place and handed to the
  // makers by reference.
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;
  // Runs before the members are destroyed, so `undo` acts while `disk` still exists.
  ~WriteFault() {
    if (undo) undo();
  }
};

// Fills the caller's fault instead of returning one, because the ASSERT macros only work in a
// function that returns void.
void full_disk(WriteFault& fault, const std::filesystem::path& folder) {
  if (const auto why = testing::FullDisk::refused()) {
    fault.left_out = "no mount namespace of its own: " + *why;
    return;
  }
  // Kept small so that it fills quickly. The whole 65536 bytes are then claimed, which leaves no
  // room for the settings file.
  constexpr std::uint64_t kBytes = 64 * 1024;
  fault.disk.emplace(folder, kBytes);
  ASSERT_TRUE(fault.disk->mounted()) << fault.disk->why_not();
  fault.disk->take_room(kBytes);
}

void read_only(WriteFault& fault, const std::filesystem::path& folder) {
  if (const auto why = testing::FullDisk::refused()) {
    fault.left_out = "no mount namespace of its own: " + *why;
    return;
  }
  fault.disk.emplace(folder);
  ASSERT_TRUE(fault.disk->mounted()) << fault.disk->why_not();
  // The mount is made first and turned read-only afterwards, so a failed mount is reported by the
  // assertion above and not mistaken for the fault.
  fault.disk->make_read_only();
}

// A folder this user may not write in: its write permission taken away (EACCES), or, for root, who writes past
// permissions, the folder made immutable (EPERM).
void no_permission(WriteFault& fault, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) {
    // Only the owner's write bit goes; reading and entering the folder still work, so the save
    // fails at the write and not earlier.
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
    // The path is captured by value, since this runs long after the function and its parameters
    // are gone.
    fault.undo = [folder] { fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add); };
    return;
  }
  // Nothing is undone when the flag could not be set: `undo` stays empty and the reason goes into
  // left_out.
  if (const int error = set_immutable(folder, true); error != 0) {
    fault.left_out = std::string("root writes past permissions, and the folder cannot be made immutable: ") +
                     std::strerror(error);
    return;
  }
  fault.undo = [folder] { set_immutable(folder, false); };
}

// A save that fails says why, in the error's cause and in a warning, through both settings writers (the
// checked one of save_settings and the plain one of set_director_settings); memory keeps the change.
TEST_F(SettingsCommands, AFailedSaveNamesItsCauseAndLogsIt) {
  const struct {
    const char* label;
    // All three makers share this signature, so the loop can set up any fault without knowing
    // which it is.
    void (*make)(WriteFault&, const std::filesystem::path&);
    const char* cause;
  } cases[] = {
      {"a full disk (ENOSPC)", full_disk, "disk_full"},
      {"a folder this user may not write in (EACCES, EPERM for root)", no_permission, "permission_denied"},
      {"a read-only file system (EROFS)", read_only, "read_only"},
  };
  const std::string warning = "settings not saved; the change holds until the program ends";
  // One good save first, so that there is a settings file whose bytes each row can compare with.
  ASSERT_TRUE(call("save_settings", save(settings_json())).ok);
  // Flipped once per row that runs: false, true, false when none is left out. Since memory keeps
  // each failed change, sending the same value twice would make the second save no change at all.
  bool hub = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Read before the fault is made, because a mount over the folder could hide the file while it
    // lasts.
    const auto before = testing::read_file(config::settings_path());
    // An optional so that the row can end the fault by hand before its last check. Leaving the
    // loop body early ends it as well.
    std::optional<WriteFault> fault;
    c.make(fault.emplace(), config::settings_path().parent_path());
    // A failed ASSERT inside a maker leaves only the maker, so the test has to look for it and
    // stop itself.
    if (::testing::Test::HasFatalFailure()) return;
    if (!fault->left_out.empty()) {
      // Only a note, since GTEST_SKIP would end the test and lose the remaining rows.
      std::cout << "[   NOTE   ] " << c.label << " is left out: " << fault->left_out << "\n";
      continue;
    }
    // Created anew in each row, so the count below covers this row's two saves alone.
    testing::LogCapture logs;
    hub = !hub;
    auto record = settings_json();
    record["hf_api_enabled"] = hub;
    const auto saved = call("save_settings", save(record));
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(json::parse(saved.json), json({{"kind", "io_error"}, {"cause", c.cause}}));
    EXPECT_EQ(live().hf_api_enabled, hub) << "memory keeps the change";

    // The second writer meets the same fault and must name the same cause, so both report failures
    // alike.
    const auto director = call("set_director_settings", {{"settings", {{"mode", "manual"}}}});
    EXPECT_EQ(json::parse(director.json), json({{"kind", "io_error"}, {"cause", c.cause}}));

    const auto warned = logs.with_message(warning);
    // One warning from each of the two saves; a writer that stayed silent or warned twice would
    // break the count.
    ASSERT_EQ(warned.size(), 2u);
    for (const auto& w : warned) {
      EXPECT_EQ(w.level, log::Level::warn);
      EXPECT_EQ(w.target, "quorva_desktop_lib::state");
      EXPECT_EQ(testing::LogCapture::field(w, "cause"), c.cause);
      // "<absent>" stands for a field the record lacks, so this asks that the error text is there
      // without fixing its wording, which may vary by system.
      EXPECT_NE(testing::LogCapture::field(w, "error"), "<absent>");
    }
    // The fault has to end first, so that the file is read from the real folder again.
    fault.reset();
    EXPECT_EQ(testing::read_file(config::settings_path()), before) << "the file keeps its last saved record";
  }
}

TEST_F(SettingsCommands, StartAtLoginKeepsTheAutostartEntryInStep) {
  const auto entry = home_.home() / ".config/autostart/com.quorva.desktop.desktop";
  auto record = settings_json();
  record["autostart"] = true;
  ASSERT_TRUE(call("save_settings", save(record)).ok);
  const auto text = testing::read_file(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  // The entry starts the running program, found through /proc/self/exe; in this test that is the
  // test binary itself.
  EXPECT_TRUE(text.contains("\nExec=" + autostart::exec_value(std::filesystem::read_symlink("/proc/self/exe")) + "\n"));

  record["autostart"] = false;
  ASSERT_TRUE(call("save_settings", save(record)).ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // The same record once more: removing an entry that is not there must not turn the save into an
  // error.
  ASSERT_TRUE(call("save_settings", save(record)).ok);  // already gone is fine

  // XDG_CONFIG_HOME wins when it is absolute.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (home_.home() / "cfg").string());
  record["autostart"] = true;
  ASSERT_TRUE(call("save_settings", save(record)).ok);
  EXPECT_TRUE(std::filesystem::exists(home_.home() / "cfg/autostart/com.quorva.desktop.desktop"));

  // A folder that cannot hold the entry: io_error (the record itself was saved).
  std::filesystem::remove_all(home_.home() / "cfg/autostart");
  // A regular file now sits where the autostart folder belongs, so neither the folder nor the
  // entry in it can be created.
  testing::write_file(home_.home() / "cfg/autostart", "not a folder");
  // The record is the same as in the last good save, so the failure also shows that the entry is
  // written on every save with autostart on, not only when the value changes.
  EXPECT_EQ(kind("save_settings", save(record)), "io_error");
  EXPECT_TRUE(stored().autostart);
}

TEST_F(SettingsCommands, SettingsNoticeIsNullUntilTheStartFoundDamage) {
  EXPECT_EQ(call("get_settings_notice").json, "null");
  // The notice is placed in the state directly, so only the command's answer is under test, not
  // the discovery of damage. Each member appears in the JSON below under its own key.
  state_->settings_notice = std::make_shared<const std::optional<config::SettingsNotice>>(config::SettingsNotice{
      config::FileState::partial, {"hf_api_enabled"}, "/h/settings.json", std::filesystem::path("/h/kept")});
  // Asked as often as the page likes: the notice stays for the life of the run.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json::parse(call("get_settings_notice").json),
              json::parse(R"({"state":"partial","reset_keys":["hf_api_enabled"],"path":"/h/settings.json",)"
                          R"("kept_as":"/h/kept"})"));
}

TEST(AutostartEntry, ExecIsQuotedByTheDesktopEntryRules) {
  // A backslash is doubled twice: /o/a\b becomes two backslashes by the quoting and four by the
  // string escape. A space needs only the quotes, and a percent sign is doubled because the format
  // uses it to start field codes.
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/quorva-desktop", R"("/usr/bin/quorva-desktop")"},
      {"/opt/My Apps/quorva", R"("/opt/My Apps/quorva")"},
      // '"', '`', '$' and '\' take a backslash inside the quotes; the string escape then doubles each backslash.
      {R"(/o/a"b)", R"("/o/a\\"b")"},
      {"/o/a`b$c", R"("/o/a\\`b\\$c")"},
      {R"(/o/a\b)", R"("/o/a\\\\b")"},
      {"/o/100%", R"("/o/100%%")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(autostart::exec_value(c.program), c.exec);
  }
}

// save_settings and the bridge of the landed service, on loopback.
class SaveSettingsBridge : public ::testing::Test {
 protected:
  SaveSettingsBridge() {
    // The table works on the harness's own state and application, so a save made through it
    // reaches the same bridge that the tests start and query.
    table_ = std::make_unique<ipc::CommandTable>(h_.rt, h_.state, h_.app, ipc::CommandServices{});
  }
  // The bridge answers asynchronously; run drives the question to its end and hands back a plain
  // bool.
  bool running() { return h_.run(h_.bridge->is_running()); }
  ipc::CallAnswer save(const json& record) {
    return testing::call_on(*table_, "save_settings", json{{"settings", record}});
  }
  json current() {
    return json::parse(testing::call_on(*table_, "get_settings", json::object()).json);
  }

  // Declared before the table, which is built from its parts, so it is constructed first and
  // destroyed last.
  testing::BridgeHarness h_;
  std::unique_ptr<ipc::CommandTable> table_;
};

TEST_F(SaveSettingsBridge, APortOrAddressChangeStopsTheRunningBridge) {
  ASSERT_TRUE(h_.start());
  // Nothing the bridge listens by changes: it keeps running.
  auto record = current();
  record["hf_api_enabled"] = false;
  ASSERT_TRUE(save(record).ok);
  EXPECT_TRUE(running());

  struct Case {
    const char* label;
    const char* key;
    json value;
  } cases[] = {{"port", "backend_port", 12001},
               {"absent address to empty", "bridge_bind_address", ""},
               {"empty address to an address", "bridge_bind_address", "0.0.0.0"},
               {"address to none", "bridge_bind_address", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row but the first finds the bridge stopped by the one before, so without this restart
    // the check below would pass for no reason.
    ASSERT_TRUE(h_.start());
    record[c.key] = c.value;
    ASSERT_TRUE(save(record).ok);
    EXPECT_FALSE(running());
  }
}

TEST_F(SaveSettingsBridge, AFailedSaveLeavesTheBridgeRunning) {
  ASSERT_TRUE(h_.start());
  auto record = current();
  record["backend_port"] = 12002;
  std::filesystem::remove(config::settings_path());
  // A folder in the place of the settings file makes the save fail, even for root, whom
  // permissions would not stop.
  std::filesystem::create_directories(config::settings_path());
  const auto answer = save(record);
  // Compared as exact text, so it also shows that a failure outside the three named causes carries
  // no cause key.
  EXPECT_EQ(answer.json, R"({"kind":"io_error"})");
  // The bridge may be stopped only after the save has succeeded; stopping it first would cut off
  // connections for a change that never reached the file.
  EXPECT_TRUE(running());
}

TEST_F(SaveSettingsBridge, TheStoredAddressIsWhatTheBridgeBinds) {
  auto record = current();
  record["bridge_bind_address"] = " :: ";
  ASSERT_TRUE(save(record).ok);
  // Read back through get_settings and passed to the bridge as it is, so the test fails if the
  // stored text is not an address the bridge can bind.
  const auto stored = current()["bridge_bind_address"].get<std::string>();
  EXPECT_EQ(stored, "::");
  ASSERT_TRUE(h_.start(stored));
  auto bound = h_.run(h_.bridge->listening());
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].first, "ipv6");
  testing::TestPhone phone;
  // The bridge listens on the IPv6 wildcard, which takes connections for every local address, so
  // the loopback address must reach it.
  EXPECT_TRUE(phone.connect("::1", h_.port));
}

}  // namespace
}  // namespace quorva::ipc::commands::settings::record
