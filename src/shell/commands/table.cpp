/*
 * Holds the table of commands the page can call and answers them with JSON text. An entry pairs a
 * name with argument specs and a function; dispatch finds the entry and either runs it at once on
 * the calling thread or spawns run_task on the runtime. Both ways parse and decode the arguments,
 * run the function and hand a CallAnswer to call.respond. Four sync commands have bodies here; the
 * others check their arguments and answer not_implemented. The table is filled in the constructor,
 * and dispatch and commands only read it.
 */
#include "shell/commands/table.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <tuple>

#include "config/settings.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "ipc/commands/settings.hpp"
#include "llm/hardware/system_caps.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "llm/vram_probe.hpp"
#include "image/state/types.hpp"
#include "state/app_state.hpp"
#include "state/hardware_choice.hpp"

namespace quorva::shell::commands {
namespace asio = boost::asio;
namespace json = storage::json;

namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::shell::commands";

// Quotes and escapes the text, because the second field of CallAnswer carries JSON: the text abc
// becomes "abc" with its quotes.
std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}
}  // namespace

// dispatch does not send this itself; for an unknown name it just returns false.
CallAnswer not_found_answer(std::string_view command) {
  return text_rejection(not_found_text(command));
}

// Rejects with a bare JSON string, whereas outcome_answer rejects with the JSON form of an
// IpcError. The page can therefore receive either shape when a command fails.
CallAnswer text_rejection(std::string_view text) {
  return CallAnswer{false, json_string(text)};
}

// A success value must already be JSON text, since it is passed on unchanged. That is why
// app_version goes through json_string and bodies without a result return the text null.
CallAnswer outcome_answer(const Outcome& outcome) {
  if (outcome) return CallAnswer{true, *outcome};
  return CallAnswer{false, outcome.error().to_json().dump()};
}

// Only the function that matches mode is set, run_sync for Mode::sync and run_task for Mode::task;
// the other stays empty, and calling it would throw std::bad_function_call. name is a view, so its
// text must outlive the entry; the table below passes string literals.
struct CommandTable::Entry {
  std::string_view name;
  Mode mode = Mode::task;
  std::vector<ArgInfo> args;
  bool built = false;
  std::function<CallAnswer(const Invocation&)> run_sync;
  std::function<asio::awaitable<CallAnswer>(Invocation)> run_task;
};

namespace {

using Entry = CommandTable::Entry;

// The app and the state come from the Invocation and not from the page, so they add no row to the
// argument list.
void add_info(std::vector<ArgInfo>&, const arg::App&) {}
void add_info(std::vector<ArgInfo>&, const arg::State&) {}
template <class T>
void add_info(std::vector<ArgInfo>& out, const arg::Required<T>& spec) {
  out.push_back({spec.key, spec.type, false});
}
template <class T>
void add_info(std::vector<ArgInfo>& out, const arg::Optional<T>& spec) {
  out.push_back({spec.key, spec.type, true});
}

// The comma fold runs from left to right, so the rows keep the declared order. For
// set_general_settings the state adds nothing and the result is minimizeToTray, then
// confirmOnQuit.
template <class... Specs>
std::vector<ArgInfo> infos(const Specs&... specs) {
  std::vector<ArgInfo> out;
  (add_info(out, specs), ...);
  return out;
}

// The call and the specs are taken by value because an awaitable starts only when it is awaited,
// after the lambda in unbuilt has returned. References to that lambda's locals would dangle by
// then, while copies live in the coroutine frame.
template <class... Specs>
asio::awaitable<CallAnswer> run_unbuilt(Invocation call, Specs... specs) {
  // Arguments are decoded even though there is no body to take them, so a malformed call is
  // rejected with the decoder's text and only a well-formed one gets not_implemented.
  auto args = decode(call, specs...);
  if (!args) co_return text_rejection(args.error());
  co_return outcome_answer(std::unexpected(ipc::IpcError(ipc::IpcError::Kind::not_implemented)));
}

// A task command whose body comes with a later subsystem.
template <class... Specs>
Entry unbuilt(std::string_view name, Specs... specs) {
  Entry e{name, Mode::task, infos(specs...), false, {}, {}};
  e.run_task = [specs...](Invocation call) { return run_unbuilt(std::move(call), specs...); };
  return e;
}

// body is a by-value parameter so that it lives in this frame until the co_await ends. A coroutine
// lambda reads its captures through its closure object, which must therefore outlast every
// suspension.
template <class Body, class... Specs>
asio::awaitable<CallAnswer> run_built(Invocation call, Body body, Specs... specs) {
  auto args = decode(call, specs...);
  if (!args) co_return text_rejection(args.error());
  // args also stays in the frame across the co_await, so a body that takes its parameters by
  // reference can still use them after it resumes.
  Outcome outcome = co_await std::apply(body, std::move(*args));
  co_return outcome_answer(outcome);
}

// A task command with its body: `body` takes the decoded arguments in declared order and returns
// asio::awaitable<Outcome>.
template <class Body, class... Specs>
[[maybe_unused]] Entry built(std::string_view name, Body body, Specs... specs) {
  Entry e{name, Mode::task, infos(specs...), true, {}, {}};
  e.run_task = [body, specs...](Invocation call) { return run_built(std::move(call), body, specs...); };
  return e;
}

// A command run on the calling thread; `body` takes the decoded arguments and returns an Outcome.
template <class Body, class... Specs>
Entry sync(std::string_view name, Body body, Specs... specs) {
  Entry e{name, Mode::sync, infos(specs...), true, {}, {}};
  // The body runs to its end before dispatch returns, so a slow one holds up the calling thread.
  e.run_sync = [body, specs...](const Invocation& call) -> CallAnswer {
    auto args = decode(call, specs...);
    if (!args) return text_rejection(args.error());
    // std::apply hands the values over by position, so the specs must stand in the same order as
    // the body's parameters.
    return outcome_answer(std::apply(body, std::move(*args)));
  };
  return e;
}

// Defines the bodies first and then lists the commands. The bodies are stored in the entries and
// run long after this function has returned, so they must capture by value whatever they need.
std::vector<Entry> build_entries(std::shared_ptr<ShellControl> control, const Options& options) {
  using namespace arg;
  const App app;
  const State state;
  // Copied out of options, which is only a reference here, so that the stored lambda owns its
  // endpoints.
  const llm::Endpoints llm_endpoints = options.llm_endpoints;

  auto app_version = []() -> Outcome { return json_string(diagnostics::kVersion); };
  // The query runs on the calling thread, with kQueryTimeout passed as its limit. The answer is an
  // object with one key, for example {"free_mib":8192}.
  auto get_vram_probe = [llm_endpoints]() -> Outcome {
    auto free_mib = llm::vram_probe::try_nvidia_smi("memory.free", llm::vram_probe::kQueryTimeout, llm_endpoints);
    json::Writer w;
    w.begin_object().key("free_mib").integer_or_null(free_mib).end_object();
    return w.take();
  };
  auto set_general_settings = [](const std::shared_ptr<state::AppState>& s, bool minimize_to_tray,
                                 bool confirm_on_quit) -> Outcome {
    auto done = ipc::commands::settings::set_general_settings(*s, minimize_to_tray, confirm_on_quit);
    if (!done) return std::unexpected(done.error());
    return "null";
  };
  // The handle is not used, but the entry declares app as its first spec, so the body has to
  // accept it. The captured shared_ptr keeps the shell control alive as long as the entry.
  auto confirmed_quit = [control](const std::shared_ptr<state::AppHandle>&,
                                  const std::shared_ptr<state::AppState>& s) -> Outcome {
    // The answer is formed only after the quit sequence returns, so the page's promise is still
    // open while it runs.
    run_quit_sequence(s->llama_server_child, *control);
    return "null";
  };

  std::vector<Entry> e;
  // Matches the 116 entries pushed below. It only avoids reallocation, so a different number would
  // not break the table.
  e.reserve(116);
  e.push_back(sync("app_version", app_version));
  e.push_back(unbuilt("get_locale", state));
  e.push_back(unbuilt("set_locale", state, text("locale")));
  e.push_back(unbuilt("get_settings", state));
  e.push_back(unbuilt("save_settings", state, record<config::DesktopSettings>("settings", "struct DesktopSettings")));
  e.push_back(unbuilt("get_require_attested_clients", state));
  e.push_back(unbuilt("set_require_attested_clients", state, boolean("enabled")));
  e.push_back(unbuilt("get_vram_swap_mode", state));
  e.push_back(unbuilt("set_vram_swap_mode", state, text("mode")));
  e.push_back(sync("get_vram_probe", get_vram_probe));
  e.push_back(unbuilt("list_paired_devices", state));
  e.push_back(unbuilt("remove_paired_device", state, text("id")));
  e.push_back(unbuilt("rename_paired_peer", state, text("deviceId"), text("newName")));
  e.push_back(unbuilt("reset_paired_devices", state));
  e.push_back(unbuilt("list_revoked_peers", state));
  e.push_back(unbuilt("unrevoke_peer", state, text("fingerprint")));
  e.push_back(unbuilt("get_model_dirs", state));
  e.push_back(unbuilt("set_model_dirs", state, paths("dirs")));
  e.push_back(unbuilt("add_model_dir", state, path("dir")));
  e.push_back(unbuilt("remove_model_dir", state, path("dir")));
  e.push_back(unbuilt("refresh_models", app, state));
  e.push_back(unbuilt("list_models", state));
  // With no specs the argument list is empty, and the command gets neither the app nor the state.
  e.push_back(unbuilt("list_image_models"));
  e.push_back(unbuilt("list_image_models_fit", state));
  e.push_back(unbuilt("list_image_loras"));
  e.push_back(unbuilt("get_lora_sidecar", text("loraId")));
  e.push_back(unbuilt("image_backend_status", state));
  e.push_back(unbuilt("image_backend_capabilities", state));
  e.push_back(unbuilt("image_runner_status"));
  e.push_back(unbuilt("list_curated_image_models"));
  e.push_back(unbuilt("install_image_runner", app));
  e.push_back(unbuilt("photomaker_status", state));
  e.push_back(unbuilt("install_photomaker_v1", app));
  e.push_back(unbuilt("uninstall_photomaker_v1"));
  e.push_back(unbuilt("get_flux_companion_status"));
  e.push_back(unbuilt("install_flux_companions", app));
  e.push_back(unbuilt("cancel_install_flux_companions", text("installId")));
  e.push_back(unbuilt("install_image_model", app, state, text("assetRef")));
  e.push_back(unbuilt("install_lora", app, state, text("assetRef")));
  e.push_back(unbuilt("delete_image_model", text("modelId")));
  e.push_back(unbuilt("delete_lora", text("loraId")));
  e.push_back(unbuilt("set_active_image_model", state, opt_text("modelId")));
  e.push_back(unbuilt("set_active_loras", state,
                      records<image::state::types::ImageLoraBinding>("loras", "ImageLoraBinding[]")));
  e.push_back(unbuilt("set_image_model_defaults", text("modelId"),
                      opt_shaped("defaults", "struct ImageGenerationDefaults")));
  // This entry lists three arguments: repoOrUrl as required, then expectedSha256 and
  // downloadMmproj as optional.
  e.push_back(unbuilt("install_model", app, state, text("repoOrUrl"), opt_text("expectedSha256"),
                      opt_boolean("downloadMmproj")));
  e.push_back(unbuilt("list_install_queue", state));
  e.push_back(unbuilt("cancel_install", state));
  e.push_back(unbuilt("cancel_install_by_id", state, text("installId")));
  e.push_back(unbuilt("pause_install", state));
  e.push_back(unbuilt("resume_install", state, text("installId")));
  e.push_back(unbuilt("remove_model", app, state, text("id")));
  e.push_back(unbuilt("rename_model", app, state, text("id"), text("label")));
  e.push_back(unbuilt("set_active_model", app, state, text("id")));
  e.push_back(unbuilt("download_mmproj_for_installed", app, state, text("modelId")));
  e.push_back(unbuilt("warm_llm", app, state, text("modelId")));
  e.push_back(unbuilt("unload_active_model", app, state, text("kind")));
  e.push_back(unbuilt("hf_search", state, text("query"), u32("limit")));
  e.push_back(unbuilt("hf_search_sorted", state, text("query"), u32("limit"), text("sort")));
  e.push_back(unbuilt("hf_trending", state, u32("limit"), text("sort")));
  e.push_back(unbuilt("hf_files", state, text("repo")));
  e.push_back(unbuilt("hf_readme", state, text("repo")));
  e.push_back(unbuilt("hf_org_avatar", state, text("slug")));
  e.push_back(unbuilt("civitai_search", state, text("query"), texts("types"), opt_texts("baseModels"),
                      opt_text("sort")));
  // modelId is a number here, unlike in commands such as warm_llm, where the same key is text.
  e.push_back(unbuilt("civitai_model", state, u64("modelId")));
  e.push_back(unbuilt("civitai_version_by_hash", state, text("sha256")));
  e.push_back(unbuilt("install_civitai_model", app, state, u64("versionId"), u64("fileId")));
  e.push_back(unbuilt("install_civitai_lora", app, state, u64("versionId"), u64("fileId")));
  e.push_back(unbuilt("system_capabilities"));
  e.push_back(unbuilt("classify_fit", u64("sizeBytes"), record<llm::hardware::SystemCaps>("caps", "struct SystemCaps")));
  e.push_back(unbuilt("curated_llms_for_host", record<llm::hardware::SystemCaps>("caps", "struct SystemCaps")));
  e.push_back(unbuilt("start_bridge", state));
  e.push_back(unbuilt("stop_bridge", state));
  e.push_back(unbuilt("bridge_status", state));
  e.push_back(unbuilt("generate_pairing_qr", state));
  e.push_back(unbuilt("cancel_pairing", state));
  e.push_back(unbuilt("confirm_pairing", state, text("deviceId"), text("initiatorMessageB64")));
  e.push_back(unbuilt("abort_pairing", state, text("deviceId")));
  e.push_back(unbuilt("probe_ollama"));
  e.push_back(unbuilt("ollama_status"));
  e.push_back(unbuilt("engine_status", state));
  e.push_back(unbuilt("install_ollama"));
  e.push_back(unbuilt("disk_space"));
  e.push_back(unbuilt("open_data_folder", app));
  e.push_back(unbuilt("open_logs_folder", app));
  e.push_back(unbuilt("open_external", app, text("url")));
  // The spec is written out by hand to supply its own reader, which passes the node to
  // read_hardware_choice and ignores the third parameter.
  e.push_back(unbuilt("set_hardware_choice", state,
                      Required<state::HardwareChoice>{"choice", "HardwareChoice",
                                                      [](const json::Reader& rd, const json::Node& n,
                                                         const nlohmann::json&) {
                                                        return state::read_hardware_choice(rd, n);
                                                      }}));
  e.push_back(unbuilt("preflight_report"));
  e.push_back(unbuilt("get_redacted_diagnostics"));
  e.push_back(unbuilt("get_full_diagnostics", state, opt_text("theme"), opt_text("locale")));
  e.push_back(unbuilt("get_download_paths", state));
  e.push_back(unbuilt("set_download_path", app, state, text("kind"), text("path")));
  e.push_back(unbuilt("pick_download_folder", state, text("kind")));
  e.push_back(unbuilt("get_active_sampling", state));
  e.push_back(unbuilt("set_active_sampling", state, opt_record<llm::SamplingConfig>("sampling", "struct SamplingConfig")));
  e.push_back(unbuilt("get_active_runtime", state));
  e.push_back(unbuilt("set_active_runtime", state, record<llm::RuntimeOverrides>("runtime", "struct RuntimeOverrides")));
  e.push_back(unbuilt("get_ctx_length", text("modelId")));
  e.push_back(unbuilt("set_ctx_length", state, text("modelId"), u32("ctxLength")));
  e.push_back(unbuilt("get_director_settings", state));
  e.push_back(unbuilt("set_director_settings", state,
                      record<ipc::commands::settings::DirectorSettingsDto>("settings", "struct DirectorSettingsDto")));
  e.push_back(unbuilt("director_status_snapshot", state));
  // Both arguments are booleans, so swapping the two specs would still compile and silently
  // exchange the settings. Keep them in the order of the body's parameters.
  e.push_back(sync("set_general_settings", set_general_settings, state, boolean("minimizeToTray"),
                   boolean("confirmOnQuit")));
  e.push_back(sync("confirmed_quit", confirmed_quit, app, state));
  e.push_back(unbuilt("get_model_overrides", text("modelId")));
  e.push_back(unbuilt("set_model_overrides", state, text("modelId"), shaped("overrides", "struct ModelOverrides")));
  e.push_back(unbuilt("estimate_llm_vram", text("modelId"), shaped("overrides", "struct ModelOverrides")));
  e.push_back(unbuilt("get_image_model_overrides", text("modelId")));
  e.push_back(unbuilt("set_image_model_overrides", app, state, text("modelId"),
                      shaped("overrides", "struct ImageModelOverrides")));
  e.push_back(unbuilt("list_compatible_loras", text("baseId")));
  e.push_back(unbuilt("list_compatible_vaes", text("baseId")));
  e.push_back(unbuilt("set_status_visible", state, boolean("visible")));
  e.push_back(unbuilt("runtime_counters_snapshot", state));
  e.push_back(unbuilt("system_metrics_snapshot", app, state));
  e.push_back(unbuilt("publish_peer_rtt", app, state, u32("rttMs")));
  e.push_back(unbuilt("take_first_handshake_celebration", state));
  e.push_back(unbuilt("mark_chat_started", state));
  return e;
}

// Runs one task command and sends its answer. All parameters are taken by value, so the coroutine
// owns the function, the call and its shares of the app and the state, and does not depend on the
// caller of dispatch.
asio::awaitable<void> run_task(std::function<asio::awaitable<CallAnswer>(Invocation)> run, PageCall call,
                               std::shared_ptr<state::AppHandle> app, std::shared_ptr<state::AppState> state) {
  const nlohmann::json args = parse_argument_object(call.args_json);
  // The Invocation only points to args. That works because args lives in this frame, which
  // outlasts the co_await below.
  Invocation invocation{call.name, &args, std::move(app), std::move(state)};
  CallAnswer answer;
  try {
    // Only the invocation is moved away; call stays whole because its name is needed in the
    // handler and its respond at the end.
    answer = co_await run(std::move(invocation));
  } catch (const std::exception& err) {
    // A body must answer with a value; an escaped exception still settles the page's promise.
    log::error(kTarget, "command task failed", {{"command", call.name}, {"error", std::string(err.what())}});
    // If hf_search threw "no route", the page would get one JSON string holding the command name,
    // the word failed and "no route".
    answer = text_rejection("command `" + call.name + "` failed: " + err.what());
  }
  // Stands outside the try block, so an exception thrown by respond cannot lead to a second
  // answer. A call without a responder still runs, but its answer is dropped.
  if (call.respond) call.respond(std::move(answer));
}

}  // namespace

// The table is built from the members control_ and options_, because the parameters of the same
// purpose have been moved from by then. Members are initialised in the order of their declaration,
// so entries_ must be declared after both.
CommandTable::CommandTable(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state,
                           std::shared_ptr<state::AppHandle> app, std::shared_ptr<ShellControl> control,
                           Options options)
    : runtime_(runtime),
      state_(std::move(state)),
      app_(std::move(app)),
      control_(std::move(control)),
      options_(std::move(options)),
      entries_(build_entries(control_, options_)) {}

// Defined here because destroying the entries needs the full Entry type, which only this source
// file defines.
CommandTable::~CommandTable() = default;

// Finds the command by its exact name; the first match wins, so a second entry with the same name
// would never run. False means the name is unknown, and call is then untouched and unanswered.
// After true for a task command, call has been moved from and must not be used again.
bool CommandTable::dispatch(PageCall& call) {
  const Entry* entry = nullptr;
  for (const auto& e : entries_) {
    if (e.name.size() == call.name.size() && e.name == call.name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return false;
  if (entry->mode == Mode::sync) {
    const nlohmann::json args = parse_argument_object(call.args_json);
    const Invocation invocation{call.name, &args, app_, state_};
    CallAnswer answer = entry->run_sync(invocation);
    // A sync command is answered before dispatch returns, on the same thread.
    if (call.respond) call.respond(std::move(answer));
    return true;
  }
  // The function and both shared pointers are copied into the task, so it keeps the app and the
  // state alive by itself. The answer comes from run_task, possibly long after dispatch has
  // returned.
  runtime_.spawn(run_task(entry->run_task, std::move(call), app_, state_));
  return true;
}

// Copies out the description of each entry in table order, without its functions. built is false
// for the commands that only answer not_implemented.
std::vector<CommandInfo> CommandTable::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.name, e.mode, e.args, e.built});
  return out;
}

}  // namespace quorva::shell::commands
