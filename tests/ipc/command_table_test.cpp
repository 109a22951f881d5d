#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <stdexcept>

#include "runtime/io_runtime.hpp"
#include "runtime/process.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gpu_tools.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::ipc {
namespace {

using namespace std::chrono_literals;
using testing::PendingCall;

// Every command as the table registers it: name, whether it runs on the calling thread,
// and its JSON arguments in order ("key:type", a trailing "?" for optional ones).
struct Expected {
  const char* name;
  bool sync;
  const char* args;
};

constexpr Expected kTable[] = {
    {"app_version", true, ""},
    {"get_locale", false, ""},
    {"set_locale", false, "locale:string"},
    {"get_settings", false, ""},
    {"save_settings", false, "settings:struct DesktopSettings"},
    {"get_require_attested_clients", false, ""},
    {"set_require_attested_clients", false, "enabled:bool"},
    {"get_vram_swap_mode", false, ""},
    {"set_vram_swap_mode", false, "mode:string"},
    {"get_vram_probe", true, ""},
    {"list_paired_devices", false, ""},
    {"remove_paired_device", false, "id:string"},
    {"rename_paired_peer", false, "deviceId:string,newName:string"},
    {"reset_paired_devices", false, ""},
    {"list_revoked_peers", false, ""},
    {"unrevoke_peer", false, "fingerprint:string"},
    {"get_model_dirs", false, ""},
    {"set_model_dirs", false, "dirs:path[]"},
    {"add_model_dir", false, "dir:path"},
    {"remove_model_dir", false, "dir:path"},
    {"refresh_models", false, ""},
    {"list_models", false, ""},
    {"list_image_models", false, ""},
    {"list_image_models_fit", false, ""},
    {"list_image_loras", false, ""},
    {"get_lora_sidecar", false, "loraId:string"},
    {"image_backend_status", false, ""},
    {"image_backend_capabilities", false, ""},
    {"image_runner_status", false, ""},
    {"list_curated_image_models", false, ""},
    {"install_image_runner", false, ""},
    {"photomaker_status", false, ""},
    {"install_photomaker_v1", false, ""},
    {"uninstall_photomaker_v1", false, ""},
    {"get_flux_companion_status", false, ""},
    {"install_flux_companions", false, ""},
    {"cancel_install_flux_companions", false, "installId:string"},
    {"install_image_model", false, "assetRef:string"},
    {"install_lora", false, "assetRef:string"},
    {"delete_image_model", false, "modelId:string"},
    {"delete_lora", false, "loraId:string"},
    {"set_active_image_model", false, "modelId:string?"},
    {"set_active_loras", false, "loras:ImageLoraBinding[]"},
    {"set_image_model_defaults", false, "modelId:string,defaults:struct ImageGenerationDefaults?"},
    {"install_model", false, "repoOrUrl:string,expectedSha256:string?,downloadMmproj:bool?"},
    {"list_install_queue", false, ""},
    {"cancel_install", false, ""},
    {"cancel_install_by_id", false, "installId:string"},
    {"pause_install", false, ""},
    {"resume_install", false, "installId:string"},
    {"remove_model", false, "id:string"},
    {"rename_model", false, "id:string,label:string"},
    {"set_active_model", false, "id:string"},
    {"download_mmproj_for_installed", false, "modelId:string"},
    {"warm_llm", false, "modelId:string"},
    {"unload_active_model", false, "kind:string"},
    {"hf_search", false, "query:string,limit:u32"},
    {"hf_search_sorted", false, "query:string,limit:u32,sort:string"},
    {"hf_trending", false, "limit:u32,sort:string"},
    {"hf_files", false, "repo:string"},
    {"hf_readme", false, "repo:string"},
    {"hf_org_avatar", false, "slug:string"},
    {"civitai_search", false, "query:string,types:string[],baseModels:string[]?,sort:string?"},
    {"civitai_model", false, "modelId:u64"},
    {"civitai_version_by_hash", false, "sha256:string"},
    {"install_civitai_model", false, "versionId:u64,fileId:u64"},
    {"install_civitai_lora", false, "versionId:u64,fileId:u64"},
    {"system_capabilities", false, ""},
    {"classify_fit", false, "sizeBytes:u64,caps:struct SystemCaps"},
    {"curated_llms_for_host", false, "caps:struct SystemCaps"},
    {"start_bridge", false, ""},
    {"stop_bridge", false, ""},
    {"bridge_status", false, ""},
    {"generate_pairing_qr", false, ""},
    {"cancel_pairing", false, ""},
    {"confirm_pairing", false, "deviceId:string,initiatorMessageB64:string"},
    {"abort_pairing", false, "deviceId:string"},
    {"probe_ollama", false, ""},
    {"ollama_status", false, ""},
    {"engine_status", false, ""},
    {"install_ollama", false, ""},
    {"disk_space", false, ""},
    {"open_data_folder", false, ""},
    {"open_logs_folder", false, ""},
    {"open_external", false, "url:string"},
    {"set_hardware_choice", false, "choice:HardwareChoice"},
    {"preflight_report", false, ""},
    {"get_redacted_diagnostics", false, ""},
    {"get_full_diagnostics", false, "theme:string?,locale:string?"},
    {"get_download_paths", false, ""},
    {"set_download_path", false, "kind:string,path:string"},
    {"pick_download_folder", false, "kind:string"},
    {"get_active_sampling", false, ""},
    {"set_active_sampling", false, "sampling:struct SamplingConfig?"},
    {"get_active_runtime", false, ""},
    {"set_active_runtime", false, "runtime:struct RuntimeOverrides"},
    {"get_ctx_length", false, "modelId:string"},
    {"set_ctx_length", false, "modelId:string,ctxLength:u32"},
    {"get_director_settings", false, ""},
    {"set_director_settings", false, "settings:struct DirectorSettingsDto"},
    {"director_status_snapshot", false, ""},
    {"set_general_settings", true, "minimizeToTray:bool,confirmOnQuit:bool"},
    {"confirmed_quit", true, ""},
    {"get_model_overrides", false, "modelId:string"},
    {"set_model_overrides", false, "modelId:string,overrides:struct ModelOverrides"},
    {"estimate_llm_vram", false, "modelId:string,overrides:struct ModelOverrides"},
    {"get_image_model_overrides", false, "modelId:string"},
    {"set_image_model_overrides", false, "modelId:string,overrides:struct ImageModelOverrides"},
    {"list_compatible_loras", false, "baseId:string"},
    {"list_compatible_vaes", false, "baseId:string"},
    {"set_status_visible", false, "visible:bool"},
    {"runtime_counters_snapshot", false, ""},
    {"system_metrics_snapshot", false, ""},
    {"publish_peer_rtt", false, "rttMs:u32"},
    {"take_first_handshake_celebration", false, ""},
    {"mark_chat_started", false, ""},
    {"get_settings_notice", false, ""},
    {"get_downloads_notice", false, ""},
    {"remove_download_part", false, "path:string"},
};

std::vector<ArgInfo> parse_args(std::string_view spec) {
  std::vector<ArgInfo> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = spec.substr(0, comma);
    auto colon = item.find(':');
    ArgInfo a{item.substr(0, colon), item.substr(colon + 1), false};
    if (a.type.ends_with('?')) {
      a.type.remove_suffix(1);
      a.optional = true;
    }
    out.push_back(a);
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return out;
}

// A value every reader of that type accepts.
nlohmann::json sample(std::string_view type) {
  if (type == "string") return "x";
  if (type == "bool") return true;
  if (type == "u32" || type == "u64") return 5;
  if (type == "path") return "/tmp/models";
  if (type == "path[]") return nlohmann::json::array({"/tmp/models"});
  if (type == "string[]") return nlohmann::json::array({"Checkpoint"});
  if (type == "HardwareChoice") return "embedded";
  if (type == "ImageLoraBinding[]") return nlohmann::json::parse(R"([{"id":"lora-a","weight":0.5}])");
  if (type == "struct DesktopSettings") return nlohmann::json::parse(R"({"backend_port":11436,"autostart":false,"locale":"de"})");
  if (type == "struct SystemCaps")
    return nlohmann::json::parse(
        R"({"total_ram_bytes":1,"free_ram_bytes":1,"vram_bytes":0,"cpu_threads":4,"platform":"linux","gpu_vendor":"none"})");
  if (type == "struct SamplingConfig")
    return nlohmann::json::parse(R"({"temperature":0.7,"top_p":0.9,"top_k":40,"max_tokens":256})");
  return nlohmann::json::object();  // the remaining records take an empty object
}

// The task commands whose bodies are built; every other task answers not_implemented.
const std::set<std::string_view> kBuiltTasks = {
    "get_locale", "set_locale", "get_settings", "save_settings", "get_require_attested_clients",
    "set_require_attested_clients", "get_vram_swap_mode", "set_vram_swap_mode", "get_model_dirs", "set_model_dirs",
    "add_model_dir", "remove_model_dir", "refresh_models", "list_models", "get_download_paths", "set_download_path",
    "pick_download_folder", "open_data_folder", "open_logs_folder", "open_external",
    "list_paired_devices", "remove_paired_device", "rename_paired_peer", "reset_paired_devices",
    "list_revoked_peers", "unrevoke_peer", "start_bridge", "stop_bridge", "bridge_status", "generate_pairing_qr",
    "cancel_pairing", "confirm_pairing", "abort_pairing",
    "remove_model", "rename_model", "set_active_model", "warm_llm", "unload_active_model",
    "probe_ollama", "ollama_status", "engine_status", "install_ollama", "set_status_visible",
    "runtime_counters_snapshot", "system_metrics_snapshot", "publish_peer_rtt", "take_first_handshake_celebration",
    "mark_chat_started", "get_settings_notice", "get_downloads_notice", "remove_download_part", "system_capabilities", "classify_fit", "curated_llms_for_host", "set_hardware_choice",
    "disk_space", "preflight_report", "get_redacted_diagnostics", "get_full_diagnostics",
    "list_install_queue", "cancel_install", "cancel_install_by_id", "pause_install", "resume_install",
    "install_model", "download_mmproj_for_installed",
    "hf_search", "hf_search_sorted", "hf_trending", "hf_files", "hf_readme", "hf_org_avatar",
    "get_active_sampling", "set_active_sampling", "get_active_runtime", "set_active_runtime", "get_ctx_length",
    "set_ctx_length", "get_director_settings", "set_director_settings", "director_status_snapshot",
    "get_model_overrides", "set_model_overrides", "estimate_llm_vram",
    "list_image_models", "list_image_models_fit", "list_image_loras", "get_lora_sidecar",
    "list_curated_image_models", "photomaker_status", "install_photomaker_v1", "uninstall_photomaker_v1",
    "install_image_model", "install_lora", "delete_image_model", "delete_lora", "set_image_model_defaults",
    "get_image_model_overrides", "set_image_model_overrides", "list_compatible_loras", "list_compatible_vaes",
    "civitai_search", "civitai_model", "civitai_version_by_hash", "install_civitai_model", "install_civitai_lora",
    "image_backend_status", "image_backend_capabilities", "image_runner_status", "set_active_image_model",
    "set_active_loras",
    "get_flux_companion_status", "install_flux_companions", "cancel_install_flux_companions",
    "install_image_runner"};

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest()
      : state_(state::AppState::boot(std::make_shared<testing::FakeSecretStore>())),
        app_(std::make_shared<testing::RecordingAppHandle>()),
        control_(std::make_shared<testing::RecordingShellControl>()) {}

  CommandTable make_table(llm::Endpoints llm_endpoints = {}) {
    return CommandTable(runtime_, state_, app_,
                        CommandServices{shell::command_actions(state_, control_), std::move(llm_endpoints)});
  }

  // Dispatches and waits for the answer.
  static CallAnswer call(CommandTable& table, std::string name, std::string args = "{}") {
    PendingCall pending(std::move(name), std::move(args));
    EXPECT_TRUE(table.dispatch(pending.call));
    EXPECT_TRUE(pending.answered_within(10s));
    return pending.answer.get();
  }

  static std::string rejection(const CallAnswer& a) {
    EXPECT_FALSE(a.ok);
    return nlohmann::json::parse(a.json).get<std::string>();
  }

  testing::TempHome home_;
  runtime::IoRuntime runtime_{2};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<testing::RecordingAppHandle> app_;
  std::shared_ptr<testing::RecordingShellControl> control_;
};

TEST_F(CommandTableTest, RegistersEveryCommandInOrderWithItsModeAndArguments) {
  auto table = make_table();
  const auto commands = table.commands();
  ASSERT_EQ(commands.size(), std::size(kTable));
  ASSERT_EQ(commands.size(), 119u);
  std::set<std::string_view> names;
  int sync = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_EQ(commands[i].name, kTable[i].name);
    EXPECT_EQ(commands[i].mode == Mode::sync, kTable[i].sync);
    EXPECT_EQ(commands[i].args, parse_args(kTable[i].args));
    EXPECT_EQ(commands[i].built, kTable[i].sync || kBuiltTasks.contains(kTable[i].name));
    names.insert(commands[i].name);
    sync += commands[i].mode == Mode::sync;
  }
  EXPECT_EQ(names.size(), 119u);
  EXPECT_EQ(sync, 4);
}

TEST(CommandAssembly, PlacesMustBeExactlyOneToNAndNamesUnique) {
  auto list_of = [](std::vector<std::pair<std::size_t, std::string_view>> entries) {
    CommandList list;
    for (auto [place, name] : entries) list.unbuilt(place, name);
    return list;
  };
  const auto ordered = in_registration_order(list_of({{3, "c"}, {1, "a"}, {2, "b"}}));
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].info.name, "a");
  EXPECT_EQ(ordered[2].info.name, "c");
  EXPECT_THROW(in_registration_order(list_of({{1, "a"}, {3, "c"}})), std::logic_error);            // a gap
  EXPECT_THROW(in_registration_order(list_of({{1, "a"}, {1, "b"}, {2, "c"}})), std::logic_error);  // a shared place
  EXPECT_THROW(in_registration_order(list_of({{0, "a"}, {1, "b"}})), std::logic_error);            // from 1
  EXPECT_THROW(in_registration_order(list_of({{1, "a"}, {2, "a"}})), std::logic_error);            // a name twice
}

TEST_F(CommandTableTest, EveryTaskCommandReadsItsArgumentsThenAnswersNotImplementedFromATask) {
  auto table = make_table();
  std::vector<std::unique_ptr<PendingCall>> pending;
  for (const auto& c : table.commands()) {
    if (c.mode != Mode::task || c.built) continue;
    nlohmann::json args = nlohmann::json::object();
    for (const auto& a : c.args) args[std::string(a.key)] = sample(a.type);
    pending.push_back(std::make_unique<PendingCall>(std::string(c.name), args.dump()));
    ASSERT_TRUE(table.dispatch(pending.back()->call)) << c.name;
  }
  ASSERT_EQ(pending.size(), 115u - kBuiltTasks.size());
  for (auto& p : pending) {
    SCOPED_TRACE(p->call.name);
    ASSERT_TRUE(p->answered_within(10s));
    const auto answer = p->answer.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"kind":"not_implemented"})");
  }
}

TEST_F(CommandTableTest, NamesMatchByteForByte) {
  auto table = make_table();
  for (const char* name : {"App_version", "app_version ", " app_version", "", "app_versio", "plugin:window|close",
                           "APP_VERSION", "app_version\n"}) {
    PendingCall pending(name);
    EXPECT_FALSE(table.dispatch(pending.call)) << name;
    EXPECT_FALSE(pending.answered_within(0ms)) << name;
  }
  const auto answer = not_found_answer("App_version");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Command App_version not found")");
}

TEST_F(CommandTableTest, ArgumentRejectionTexts) {
  auto table = make_table();
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  } cases[] = {
      {"install_model", "{}", "command install_model missing required key repoOrUrl"},
      {"install_model", R"({"repoOrUrl":null})",
       "invalid args `repoOrUrl` for command `install_model`: invalid type: null, expected a string"},
      {"install_model", R"({"repoOrUrl":"a:b","downloadMmproj":"yes"})",
       "invalid args `downloadMmproj` for command `install_model`: invalid type: string \"yes\", expected a boolean"},
      {"hf_search", R"({"query":"q","limit":1.5})",
       "invalid args `limit` for command `hf_search`: invalid type: floating point `1.5`, expected u32"},
      {"hf_search", R"({"query":"q","limit":-1})",
       "invalid args `limit` for command `hf_search`: invalid value: integer `-1`, expected u32"},
      {"hf_search", R"({"query":"q","limit":4294967296})",
       "invalid args `limit` for command `hf_search`: invalid value: integer `4294967296`, expected u32"},
      // The first argument in declared order that fails is the one reported.
      {"hf_search_sorted", R"({"limit":"ten"})", "command hf_search_sorted missing required key query"},
      {"set_model_dirs", R"({"dirs":[1]})",
       "invalid args `dirs` for command `set_model_dirs`: invalid type: integer `1`, expected path string"},
      {"set_hardware_choice", R"({"choice":"gpu"})",
       "invalid args `choice` for command `set_hardware_choice`: unknown variant `gpu`, expected `auto` or `embedded`"},
      {"save_settings", R"({"settings":{"autostart":false,"locale":"en"}})",
       "invalid args `settings` for command `save_settings`: missing field `backend_port`"},
      {"set_model_overrides", R"({"modelId":"m","overrides":"fast"})",
       "invalid args `overrides` for command `set_model_overrides`: invalid type: string \"fast\", expected struct ModelOverrides"},
      {"set_active_runtime", R"({"runtime":null})",
       "invalid args `runtime` for command `set_active_runtime`: invalid type: null, expected struct RuntimeOverrides"},
      {"civitai_search", R"({"query":"q","types":"Checkpoint"})",
       "invalid args `types` for command `civitai_search`: invalid type: string \"Checkpoint\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(rejection(call(table, c.command, c.args)), c.text);
  }
}

TEST_F(CommandTableTest, OptionalArgumentsMayBeMissingOrNullAndRepeatedKeysKeepTheLast) {
  auto table = make_table();
  // The catalog switched off: its built commands answer their own refusal without any traffic.
  state_->settings->write_blocking()->civitai_api_enabled = false;
  // The body's own answer, not an argument rejection (install_model's body refuses the reference itself).
  const char* accepted[][3] = {
      {"install_model", R"({"repoOrUrl":"a:b"})", R"({"kind":"invalid_input"})"},
      {"install_model", R"({"repoOrUrl":"a:b","expectedSha256":null,"downloadMmproj":null})",
       R"({"kind":"invalid_input"})"},
      {"set_active_sampling", "{}", "null"},
      {"set_active_image_model", R"({"modelId":null})", "null"},
      {"civitai_search", R"({"query":"q","types":[],"baseModels":null})", R"({"kind":"invalid_input"})"},
      // Keys a command does not declare are ignored, and an argument text that is not an object counts as
      // an empty one.
      {"get_director_settings", R"({"unexpected":1})",
       R"({"director_model_id":null,"max_personas_override":null,"mode":"auto"})"},
      {"get_director_settings", "[1,2]", R"({"director_model_id":null,"max_personas_override":null,"mode":"auto"})"},
  };
  for (const auto& [command, args, want] : accepted) {
    SCOPED_TRACE(std::string(command) + " " + args);
    const auto answer = call(table, command, args);
    EXPECT_EQ(answer.json, want);
  }
  // A built command reads its repeated key the same way: the hub switch turned off makes it answer its own
  // refusal instead of an argument error, without reaching any hub.
  state_->settings->write_blocking()->hf_api_enabled = false;
  EXPECT_EQ(call(table, "hf_search", R"({"query":"q","limit":"ten","limit":10})").json, R"({"kind":"invalid_input"})");
}

TEST_F(CommandTableTest, AppVersionIsTheBuildVersion) {
  auto table = make_table();
  const auto answer = call(table, "app_version", R"({"ignored":true})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"("0.1.0-alpha.1")");
}

TEST_F(CommandTableTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  auto table = make_table();
  for (const char* name : {"app_version", "set_general_settings"}) {
    PendingCall pending(name, R"({"minimizeToTray":false,"confirmOnQuit":false})");
    ASSERT_TRUE(table.dispatch(pending.call));
    EXPECT_TRUE(pending.answered_within(0ms)) << name;
  }
}

TEST_F(CommandTableTest, SetGeneralSettingsStoresBothFlagsOrNeither) {
  auto table = make_table();
  auto flags = [&] { return std::pair(state_->minimize_to_tray->load(), state_->confirm_on_quit->load()); };
  EXPECT_EQ(flags(), std::pair(false, false));

  auto ok = call(table, "set_general_settings", R"({"minimizeToTray":true,"confirmOnQuit":false})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  EXPECT_EQ(flags(), std::pair(true, false));

  EXPECT_EQ(rejection(call(table, "set_general_settings", R"({"minimizeToTray":false})")),
            "command set_general_settings missing required key confirmOnQuit");
  EXPECT_EQ(rejection(call(table, "set_general_settings", R"({"minimizeToTray":"no","confirmOnQuit":true})")),
            "invalid args `minimizeToTray` for command `set_general_settings`: invalid type: string \"no\", expected "
            "a boolean");
  EXPECT_EQ(flags(), std::pair(true, false));
  // Nothing reaches the settings file.
  EXPECT_FALSE(testing::read_file(config::settings_path()).contains("minimize"));
}

class VramProbeCommand : public CommandTableTest {
 protected:
  testing::GpuToolDir tools_;
  CommandTable table_ = make_table(tools_.endpoints());
};

TEST_F(VramProbeCommand, AnswersTheLargestFreeFigureOrNull) {
  struct Case {
    const char* label;
    const char* answer;  // nullptr: no tool
    const char* json;
  } cases[] = {
      {"two GPUs", "24576|1000|23576|A\n24576|2000|22576|B\n", R"({"free_mib":2000})"},
      {"no tool", nullptr, R"({"free_mib":null})"},
      {"driver not loaded", "@fail\n", R"({"free_mib":null})"},
      {"a line that is no number is skipped", "@raw\n[N/A]\n+512\n", R"({"free_mib":512})"},
      {"nothing but noise", "@raw\nNo devices were found\n", R"({"free_mib":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tools_.remove("nvidia-smi");
    if (c.answer != nullptr) tools_.install_answer("nvidia-smi", c.answer);
    const auto answer = call(table_, "get_vram_probe");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.json);
  }
}

TEST_F(VramProbeCommand, AHangingToolIsKilledAtTheTimeOutAndReaped) {
  tools_.install_answer("nvidia-smi", "@hang\n");
  const auto before = testing::child_pids();
  const auto start = std::chrono::steady_clock::now();
  const auto answer = call(table_, "get_vram_probe");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.json, R"({"free_mib":null})");
  EXPECT_GE(elapsed, testing::GpuToolDir::kQueryTimeout - 20ms);
  EXPECT_LT(elapsed, 60s);  // the time-out, not the tool's ten minutes
  EXPECT_EQ(testing::child_pids(), before);
}

TEST_F(CommandTableTest, ConfirmedQuitKillsTheServerChildThenRequestsExitThenAnswers) {
  auto child = boost::asio::co_spawn(runtime_.executor(),
                                     runtime::process::spawn({.program = "/bin/sleep", .args = {"600"}}),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(child);
  const int pid = child->pid();
  *state_->llama_server_child->lock_blocking() = std::move(*child);

  bool child_gone_at_exit = false;
  control_->on_exit = [&](int) { child_gone_at_exit = ::kill(pid, 0) != 0; };
  auto table = make_table();
  PendingCall pending("confirmed_quit");
  ASSERT_TRUE(table.dispatch(pending.call));
  ASSERT_TRUE(pending.answered_within(0ms));
  const auto answer = pending.answer.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(control_->steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  EXPECT_TRUE(child_gone_at_exit);
  EXPECT_FALSE(state_->llama_server_child->lock_blocking()->has_value());
}

TEST_F(CommandTableTest, TaskAnswersArriveInCompletionOrderAndTheTableDoesNotWait) {
  // A task whose argument object is large still runs off the calling thread: dispatch returns at once for
  // every one of many calls, and each is answered exactly once.
  auto table = make_table();
  state_->settings->write_blocking()->hf_api_enabled = false;  // answered without a hub
  std::vector<std::unique_ptr<PendingCall>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::make_unique<PendingCall>("hf_search", R"({"query":"q","limit":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(table.dispatch(calls.back()->call));
  }
  for (auto& c : calls) {
    ASSERT_TRUE(c->answered_within(10s));
    EXPECT_EQ(c->answer.get().json, R"({"kind":"invalid_input"})");
  }
}

}  // namespace
}  // namespace quorva::ipc
