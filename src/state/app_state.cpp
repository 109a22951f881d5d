/*
 * Builds the application state at start, hands subsystems bundles of its cells, and applies and
 * saves changes to the live settings. boot loads and reconciles the settings, sweeps leftover
 * temporaries, loads the identity and then fills the cells; these are shared pointers, so a
 * context built later works on the same locks and values as the state. Contexts that reach back to
 * the state go through the weak self_, which boot sets last, so build them only after boot has
 * returned. Both update functions queue on one writer lock, change the live copy, save it on the
 * blocking pool and then refresh the mirror cells.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "config/paths.hpp"
#include "diagnostics/log.hpp"
#include "downloads/persistence.hpp"
#include "image/context.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/models/install.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/director.hpp"
#include "network/bridge/handlers/image_settings.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_service.hpp"
#include "network/director_status.hpp"
#include "operations/image_warm.hpp"
#include "runtime/blocking.hpp"
#include "state/identity.hpp"
#include "storage/atomic_write.hpp"
#include "storage/chunked.hpp"
#include "storage/write_cause.hpp"

namespace quorva::state {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::state";
// Boot erases these names from the secret store at every start, so a name added here must not be a
// key still in use.
constexpr std::string_view kRetiredKeys[] = {"wg_static_v1", "yggdrasil_static_v1"};

// Path components with empty and interior "." parts dropped: "a//b/", "a/./b" and "a/b" are the same path;
// "..", letter case and every other difference still count.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    const auto& s = part.native();
    // A trailing slash yields an empty last part, which is dropped here. A leading "." is kept, so
    // "./a" gives {".", "a"} and does not equal "a".
    if (s.empty() || (s == "." && !first)) continue;
    out.push_back(s);
    first = false;
  }
  return out;
}

// Constructs the value in place inside its shared pointer, so types that can be neither copied nor
// moved, such as std::atomic and std::mutex, can be cells too.
template <class T, class... Args>
std::shared_ptr<T> cell(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// One lock for the whole process, created on first use. An update holds it from its change through
// the save to the mirror cells, so records reach the disk in the order the changes were made.
// Without it, two overlapping updates could save in reverse order and leave the older record in
// the file.
runtime::AsyncMutex<>& settings_writer() {
  static runtime::AsyncMutex<> writer;
  return writer;
}

// The one writer for a context that holds the state weakly; the coroutine owns its arguments.
boost::asio::awaitable<std::expected<config::DesktopSettings, storage::IoError>> update_settings_of(
    std::weak_ptr<AppState> weak, operations::SettingsChange change) {
  // The strong pointer stays in the coroutine frame until the update ends, because update_settings
  // only borrows the state by reference.
  auto state = weak.lock();
  if (!state) co_return std::unexpected(storage::IoError{{}, "no application state"});
  co_return co_await update_settings(*state, std::move(change));
}

// Sidecars the program writes beside model files, named "<model stem><suffix>".
constexpr std::string_view kSidecarSuffixes[] = {".quorva-tools.jinja", ".quorva-defaults.json", ".quorva-meta.json",
                                                 ".image_overrides.json", ".quorva-lora-meta.json"};

// In a model or download folder the program writes only sidecars: a language model's "<stem>.json" beside
// its "<stem>.gguf" (or beside its "<stem>.gguf.part": a hub install writes the sidecar before the rename),
// and the suffixed files above. Everything else there is the user's, whatever its name.
std::function<bool(std::string_view)> sidecars_of(const std::filesystem::path& dir) {
  constexpr std::string_view kPartSuffix = ".gguf.part";
  // The names are gathered once, when the rule is made, so the rule reflects the folder as it was
  // then. The transparent comparator lets contains() look up a string_view without building a
  // string.
  std::set<std::string, std::less<>> model_sidecars;
  for (const auto& entry : llm::server::sidecar::list_dir(dir)) {
    if (llm::server::sidecar::is_model_file(entry)) {
      model_sidecars.insert(llm::server::sidecar::sidecar_path_for(entry).filename().native());
      continue;
    }
    // Only the program's own part file counts: a regular file, never a link's target.
    const std::string& name = entry.filename().native();
    // With an error code the status call does not throw; a file that cannot be examined simply
    // does not count as regular and adds no name.
    std::error_code ec;
    // For "model.gguf.part" the 10 characters of the suffix are cut from 15, leaving "model", and
    // "model.json" is added. A file named just ".gguf.part" has no stem and is passed over.
    if (name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix) &&
        std::filesystem::symlink_status(entry, ec).type() == std::filesystem::file_type::regular)
      model_sidecars.insert(name.substr(0, name.size() - kPartSuffix.size()) + ".json");
  }
  return [model_sidecars = std::move(model_sidecars)](std::string_view name) {
    if (model_sidecars.contains(name)) return true;
    // The name must be longer than the suffix: "x.quorva-meta.json" is accepted, a bare
    // ".quorva-meta.json" is not.
    return std::any_of(std::begin(kSidecarSuffixes), std::end(kSidecarSuffixes),
                       [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); });
  };
}

std::function<bool(std::string_view)> only(std::string name) {
  return [name = std::move(name)](std::string_view target) { return target == name; };
}

// A run killed between a write and its rename leaves the write's temporary file. Removed at start, and only
// where the program can have made it: in a folder it writes, under the name of a file it writes there. The
// application data directory is the program's own (the settings, the page's stores under names the page
// chooses, the key-store marker): every temporary there is ours.
void remove_stale_temporaries(const config::DesktopSettings& settings, const std::filesystem::path& server_record,
                              std::filesystem::file_time_type before) {
  std::vector<std::pair<std::filesystem::path, std::function<bool(std::string_view)>>> folders;
  // A null rule stands for every name. It must stay distinct from a rule that rejects everything,
  // since the merge below tests for null.
  folders.emplace_back(config::app_data_dir(), nullptr);
  folders.emplace_back(server_record.parent_path(), only(server_record.filename().native()));
  // Without a queue file path there is no folder to add, and the sweep goes on with the others.
  if (auto queue_file = downloads::persistence::state_file_path())
    folders.emplace_back(queue_file->parent_path(), only(queue_file->filename().native()));
  // A copy, because the download folders are appended to it and the caller's settings must stay as
  // they are.
  std::vector<std::filesystem::path> model_folders = settings.model_dirs;
  for (const auto* dir : {&settings.download_paths.llm, &settings.download_paths.image, &settings.download_paths.lora})
    model_folders.push_back(*dir);
  for (const auto& dir : model_folders) folders.emplace_back(dir, sidecars_of(dir));

  // A folder named twice (a model folder that is also a download folder) is swept once, by either rule.
  std::map<std::filesystem::path, std::vector<std::function<bool(std::string_view)>>> rules;
  // A download path that is not set is empty and gets no entry, so no sweep runs on an empty path.
  for (auto& [dir, writes] : folders)
    if (!dir.empty()) rules[dir].push_back(std::move(writes));
  std::size_t removed = 0;
  for (const auto& rule : rules) {
    const auto& accepts = rule.second;
    // One null rule outweighs the narrower ones of the same folder. If the application data
    // directory is also listed as a model folder, its temporaries are matched under all names, not
    // just sidecar names.
    const bool every_name = std::any_of(accepts.begin(), accepts.end(), [](const auto& f) { return !f; });
    std::function<bool(std::string_view)> writes;
    // Left empty when all names are accepted, which also keeps the lambda below from calling a
    // null rule. It refers to accepts by reference, which holds because rules outlives the call
    // that uses it.
    if (!every_name)
      writes = [&accepts](std::string_view name) {
        return std::any_of(accepts.begin(), accepts.end(), [&](const auto& f) { return f(name); });
      };
    removed += storage::atomic_write::remove_stale_tmp(rule.first, before, writes);
  }
  if (removed > 0) log::info(kTarget, "boot: removed stale temporary files of interrupted writes", {{"count", removed}});
}

}  // namespace

// Puts the language-model download folder first in model_dirs unless an equal path is listed, and
// returns true only if it changed the list, so the caller knows when to save. With root "/m/llm/"
// and the list {"/m/image", "/m/llm"} both spellings give {"/", "m", "llm"} and nothing changes;
// with {"/m/image"} alone the list becomes {"/m/llm/", "/m/image"}.
bool prepend_llm_download_root(config::DesktopSettings& settings) {
  const auto root = settings.download_paths.llm;
  if (root.empty()) return false;
  const auto wanted = components(root);
  for (const auto& dir : settings.model_dirs)
    if (components(dir) == wanted) return false;
  settings.model_dirs.insert(settings.model_dirs.begin(), root);
  return true;
}

// Makes the complete state or nothing: callers get the pointer only after the cells are filled and
// self_ is set. A failed settings save, a failed removal of a retired key or a failed clean-up of
// unconfirmed phones does not stop the start.
std::shared_ptr<AppState> AppState::boot(std::shared_ptr<storage::SecretStore> secret_backend, BootOptions options) {
  auto store = std::make_shared<storage::chunked::ChunkedSecretStore>(std::move(secret_backend));

  // Every model switch (the engine's announcement included) tells the phones and the window the director
  // status; installed before the watcher or the bridge can switch anything.
  network::director_status::set_hook(&network::bridge::handlers::director::broadcast_director_status);

  // Whatever an earlier run left half-written is older than this.
  const auto started = std::filesystem::file_time_type::clock::now();
  // Carries the settings and an optional notice about them; the notice is moved into its own
  // read-only cell further down.
  auto start = config::load_at_start();
  auto settings = std::move(start.settings);
  // Done before the state is constructed, so the live settings include the folder even when the
  // save below fails.
  if (prepend_llm_download_root(settings)) {
    if (auto saved = config::save(settings); !saved)
      log::warn(kTarget, "boot: failed to persist reconciled model_dirs (LLM root injected)",
                {{"error", saved.error().text()}});
    else
      log::info(kTarget, "boot: prepended download_paths.llm into model_dirs (reconciliation)");
  }

  // Reads options.engine, so it has to run before that member is moved into the state. The time
  // stamp was taken before the settings save above, so temporaries of this run are not older than
  // it.
  remove_stale_temporaries(settings, options.engine.endpoints.resolved_server_record(), started);

  // Held as a pointer to const: the contexts share the one key pair and need no lock to read it.
  auto keypair = std::make_shared<const crypto::StaticKeypair>(load_or_create_static(*store));
  auto suffix = load_or_create_mdns_suffix(*store);
  // The result is dropped on purpose: on later starts the keys are normally gone already, and a
  // store that refuses the removal must not block the start.
  for (auto key : kRetiredKeys) (void)store->remove(key);

  std::shared_ptr<AppState> s(new AppState(settings));
  s->secret_store = store;
  s->bridge = std::make_shared<network::BridgeService>(settings.backend_port, suffix);
  auto endpoint = options.llm_endpoint;
  // Only an endpoint still on the default port follows the engine's configured port. With the
  // engine set to 9001, a default endpoint becomes 9001, while one the caller put on 7000 keeps
  // 7000. The adjusted value is also what goes into llm_endpoint below, so the backend and the
  // image services agree.
  if (endpoint.port == llm::server::kEnginePort) endpoint.port = options.engine.endpoints.port;
  // The lock guards which backend is current, not its use: a reader can copy the shared pointer
  // out and keep that backend alive while another is put in place. The backend receives the live
  // settings cell, not the local copy.
  s->llm_backend = cell<runtime::AsyncRwLock<std::shared_ptr<llm::LlmBackend>>>(
      std::make_shared<llm::server::supervisor::LlamaServerBackend>(endpoint, s->settings));
  s->pending_pairing = cell<runtime::AsyncMutex<std::optional<network::pairing::PendingPairing>>>();
  s->static_keypair = std::move(keypair);
  s->mdns_suffix = std::move(suffix);
  // The saved picks seed these two cells, whereas llama_server_child and running_model_path below
  // start empty: a model chosen in the settings is not yet a model that runs.
  s->active_llm_model_id = cell<runtime::AsyncRwLock<std::optional<std::string>>>(settings.active_llm_model_id);
  s->active_image_model_id = cell<runtime::AsyncRwLock<std::optional<std::string>>>(settings.active_image_model_id);
  s->engine_status = cell<runtime::AsyncRwLock<llm::engine::status::EngineStatus>>();
  s->llama_server_child = cell<runtime::AsyncMutex<std::optional<runtime::process::Child>>>();
  s->running_model_path = cell<runtime::AsyncRwLock<std::optional<std::string>>>();
  s->image_jobs_in_flight = cell<std::atomic<std::uint64_t>>(0);
  s->llm_unloaded = cell<std::atomic<bool>>(false);
  s->image_generation_lock = cell<runtime::AsyncMutex<>>();
  // Empty until the set-up hook stores the handle, so app() gives null before that.
  s->app_handle = cell<runtime::SetOnce<std::shared_ptr<runtime::AppHandle>>>();
  s->unconfirmed_pairing_device = cell<runtime::AsyncMutex<std::optional<std::string>>>();
  s->qr_consumed_at = cell<runtime::AsyncMutex<std::optional<std::uint64_t>>>();
  s->device_session_counts = cell<runtime::AsyncMutex<std::map<std::string, std::uint64_t>>>();
  s->image_jobs = cell<runtime::AsyncMutex<network::job_records::BridgeImageJobs>>();
  s->generation_cancel_flags = cell<runtime::AsyncMutex<network::job_records::ImageCancelFlags>>();
  s->active_sampling = cell<runtime::AsyncRwLock<std::optional<llm::SamplingConfig>>>(settings.active_sampling_config);
  // Seeded here, then kept in step by follow_settings after each saved change, as is
  // require_attested_clients below.
  s->active_runtime = cell<runtime::AsyncRwLock<llm::RuntimeOverrides>>(settings.active_runtime_config);
  s->download_queue = cell<runtime::AsyncMutex<downloads::queue::GlobalDownloadQueue>>();
  s->runtime_pulse = cell<runtime::RuntimePulse>();
  s->bridge_last_emitted = cell<network::BridgeLastEmitted>();
  s->settings_notice = cell<const std::optional<config::SettingsNotice>>(std::move(start.notice));
  s->minimize_to_tray = cell<std::atomic<bool>>(false);
  s->confirm_on_quit = cell<std::atomic<bool>>(false);
  s->hf_avatar_cache = cell<runtime::AsyncMutex<std::map<std::string, std::string>>>();
  s->generate_replays = cell<runtime::AsyncMutex<network::job_records::GenerateReplays>>();
  // A plain mutex rather than the asynchronous kind, because it is taken in synchronous code such
  // as the end of boot and dedupe_job. Do not hold it across a co_await.
  s->paired_devices_lock = cell<std::mutex>();
  s->require_attested_clients = cell<std::atomic<bool>>(settings.require_attested_clients);
  s->model_swap_started_ms = cell<std::atomic<std::uint64_t>>(0);
  s->model_caps_cache = cell<runtime::PlainCell<std::optional<network::CachedModelCaps>>>();
  // From here on options.engine is moved from; the uses above, for the server record and the port,
  // must stay above.
  s->engine_options = std::move(options.engine);
  s->image_context = std::make_shared<image::ImageContext>(std::move(options.image));
  s->civitai_endpoints = std::move(options.civitai);
  s->hub_endpoints = std::move(options.hub);
  s->llm_endpoint = endpoint;
  s->runtime = options.runtime;
  s->engine_switch_lock = cell<runtime::AsyncMutex<>>();
  s->own_llm_pick = cell<runtime::PlainCell<std::optional<llm::engine::OwnPick>>>();
  s->engine_watcher_wake = cell<std::atomic<std::uint64_t>>(0);
  s->engine_failure_warning = std::make_shared<diagnostics::RepeatedWarning>();
  // A phone that paired but was never confirmed before the last run ended does not stay paired; no phone
  // can connect before this.
  {
    // Taken although no other thread has this state yet, so the rule that writers of the paired
    // list hold this lock has no exception.
    std::lock_guard lock(*s->paired_devices_lock);
    (void)network::bridge::handlers::pairing::peer_store::remove_unconfirmed_at_boot(*store);
  }
  // The state cannot get a shared pointer to itself inside its constructor, so the link is made
  // here. It is weak, as a strong one would keep the state alive for ever.
  s->self_ = s;
  return s;
}

network::BridgeRuntimeContext AppState::bridge_runtime_context() const {
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // new field has a fixed place here too. The members are mostly the state's own shared cells, so
  // the bundle tracks later changes; status_reporter alone is left null.
  return network::BridgeRuntimeContext{
      .static_keypair = static_keypair,
      .secret_store = secret_store,
      .pending_pairing = pending_pairing,
      .llm_backend = llm_backend,
      .active_llm_model_id = active_llm_model_id,
      .active_image_model_id = active_image_model_id,
      .app_handle = app_handle,
      .unconfirmed_pairing_device = unconfirmed_pairing_device,
      .qr_consumed_at = qr_consumed_at,
      .device_session_counts = device_session_counts,
      .llama_server_child = llama_server_child,
      .running_model_path = running_model_path,
      .image_jobs_in_flight = image_jobs_in_flight,
      .llm_unloaded = llm_unloaded,
      .image_generation_lock = image_generation_lock,
      .status_reporter = nullptr,
      .peer_broadcast = peer_broadcast,
      .image_jobs = image_jobs,
      .generation_cancel_flags = generation_cancel_flags,
      .runtime_pulse = runtime_pulse,
      .active_sampling = active_sampling,
      .generate_replays = generate_replays,
      .paired_devices_lock = paired_devices_lock,
      .require_attested_clients = require_attested_clients,
      .model_swap_started_ms = model_swap_started_ms,
      .model_caps_cache = model_caps_cache,
      .settings = settings,
      .state = std::static_pointer_cast<network::StateHandle>(self_.lock()),
      .download_queue = download_queue,
  };
}

// Also builds a whole bridge context, which push_director_status keeps as its own copy. Since that
// copy shares the cells, a broadcast sent much later still works from current values.
llm::engine::EngineContext AppState::engine_context() const {
  return llm::engine::EngineContext{
      .engine_status = engine_status,
      .llm_backend = llm_backend,
      .active_llm_model_id = active_llm_model_id,
      .llama_server_child = llama_server_child,
      .running_model_path = running_model_path,
      .image_jobs_in_flight = image_jobs_in_flight,
      .llm_unloaded = llm_unloaded,
      .peer_broadcast = peer_broadcast,
      .settings = settings,
      .push_director_status = [bridge = bridge_runtime_context()] { return network::director_status::broadcast(bridge); },
      .switch_lock = engine_switch_lock,
      .own_pick = own_llm_pick,
      .watcher_wake = engine_watcher_wake,
      .failure_warning = engine_failure_warning,
  };
}

// ---- language-model operations ----

operations::models::InstallContext AppState::models_install_context() const {
  // Embeds a full engine_context, so installs share the switch lock, the own-pick cell and the
  // failure warning with the other holders of that context.
  return operations::models::InstallContext{
      .settings = settings,
      .hub = hub_endpoints,
      .engine = engine_context(),
      .engine_options = engine_options,
      .download_queue = download_queue,
      .phones = peer_broadcast,
      .phone_finishings = phone_finishings,
  };
}

operations::models::ModelsContext AppState::models_context() const {
  // Weak: a context never keeps the state alive.
  operations::SettingsWriter writer = [weak = self_](operations::SettingsChange change)
      -> boost::asio::awaitable<std::expected<config::DesktopSettings, storage::IoError>> {
    // The captured weak pointer lives in the closure, not in the coroutine frame, and an awaitable
    // does not run until it is awaited. Keep the writer alive until then. Once locked, the state
    // is held until the update ends; if it is gone the caller gets ESHUTDOWN.
    auto state = weak.lock();
    if (!state) co_return std::unexpected(storage::IoError::from_errno(ESHUTDOWN));
    co_return co_await update_settings(*state, std::move(change));
  };
  return operations::models::ModelsContext{
      .settings = settings,
      .write_settings = std::move(writer),
      .llm_backend = llm_backend,
      .engine = engine_context(),
      .engine_options = engine_options,
      .window = app_handle,
      .swap_stamp = model_swap_started_ms,
  };
}

downloads::types::JobEventCallback AppState::image_row_events(bool is_lora, std::string install_id,
                                                               std::optional<std::string> queue_id,
                                                               std::optional<std::string> name) const {
  namespace events = ipc::commands::images::asset_events;
  // app() is read at this moment, so a callback made before the set-up hook stored the handle
  // carries null for good. is_lora decides which set of event names the callback uses.
  events::CallbackOptions options{app(),
                                  std::move(install_id),
                                  events::EventNames::for_kind(is_lora),
                                  "quorva_desktop_lib::network::bridge::handlers::image_assets",
                                  "image write failure classified",
                                  {}};
  options.queue_id = std::move(queue_id);
  options.name = std::move(name);
  return events::make_callback(std::move(options));
}

downloads::types::JobEventCallback AppState::phone_model_row(operations::models::PhoneRow row,
                                                             boost::asio::any_io_executor executor) const {
  // Passes the weak self_, so a row callback that outlives the download does not hold the state.
  return ipc::commands::models::install::phone_row_callback(std::move(executor), app(), self_, std::move(row));
}

std::shared_ptr<runtime::AppHandle> AppState::app() const {
  auto handle = app_handle->get();
  return handle ? *handle : nullptr;
}

boost::asio::awaitable<std::expected<void, std::string>> AppState::change_settings(
    std::function<void(config::DesktopSettings&)> change) {
  // The coroutine keeps only a bare this, so the caller must hold the state until it finishes. The
  // saved record is dropped and an error is reduced to its text.
  auto saved = co_await update_settings(*this, std::move(change));
  if (!saved) co_return std::unexpected(saved.error().text());
  co_return std::expected<void, std::string>{};
}

network::ImageServices AppState::image_services() const {
  return network::ImageServices{.llm = engine_options.installer.hardware,
                                .civitai = civitai_endpoints,
                                .engine = llm_endpoint,
                                .runtime = runtime,
                                .image = image_context};
}

// Image assets.
operations::image_assets::Context AppState::image_assets_context() const {
  // The hub here is engine_options.installer.hardware, as in catalog_context, whereas
  // models_install_context passes hub_endpoints under that name. The two come from separate boot
  // options, so changing one does not redirect the other.
  return {.settings = settings,
          .active_image_model_id = active_image_model_id,
          .download_queue = download_queue,
          .window = app_handle,
          .hub = engine_options.installer.hardware,
          .catalog = civitai_endpoints,
          .image = image_context};
}

operations::catalog::Context AppState::catalog_context() const {
  return operations::catalog::Context{.settings = settings,
                                      .civitai = civitai_endpoints,
                                      .hub = engine_options.installer.hardware,
                                      .download_queue = download_queue,
                                      .image = image_context};
}

operations::flux_companions::Context AppState::flux_companions_context() const {
  return operations::flux_companions::Context{.settings = settings, .image = image_context};
}

boost::asio::awaitable<void> AppState::warm_active_image(network::ImageWarm warm) {
  namespace image_settings = network::bridge::handlers::image_settings;
  // Settings are copied under a short read lock, released before the warm-up begins, so a long
  // warm-up does not hold back settings writers. The task therefore works on this snapshot and
  // does not see later changes.
  config::DesktopSettings live;
  {
    auto guard = co_await settings->read();
    live = *guard;
  }
  std::optional<std::filesystem::path> llm_path;
  if (warm.running_llm_path) llm_path = std::filesystem::path(*warm.running_llm_path);
  // A named task: g++ 12 mishandles a braced temporary inside a co_await expression.
  operations::image_warm::WarmTask task{std::move(warm.window),
                                        std::move(warm.model_id),
                                        std::move(warm.peers),
                                        std::move(llm_path),
                                        {std::move(live), engine_options.installer.hardware},
                                        image_settings::kTarget,
                                        image_settings::kShortTarget,
                                        warm.activation_epoch,
                                        image_context};
  co_await operations::image_warm::run_warm_up(std::move(task));
}

// Image settings.
operations::image_settings::Context AppState::image_settings_context() const {
  return {
      .settings = settings,
      .write_settings =
          [weak = self_](operations::SettingsChange change) {
            // Goes through a named coroutine that takes the weak pointer as an argument, so the
            // awaitable has its own copy and does not depend on this closure staying alive.
            return update_settings_of(weak, std::move(change));
          },
      .active_image_model_id = active_image_model_id,
      .running_model_path = running_model_path,
      .phones = peer_broadcast,
      .window = app_handle,
      .gpu_tools = engine_options.installer.hardware,
      .background = runtime,
      .image = image_context,
  };
}

namespace {

// Writes the record the live copy now holds. A failure is logged with its cause; the live copy keeps the
// change, so it holds until the program ends.
std::expected<void, storage::IoError> save_settings_file(const config::DesktopSettings& record) {
  auto saved = config::save(record);
  if (!saved) {
    // The cause is optional; a failure that fits no known cause is logged as "other" with the full
    // error text beside it.
    const auto cause = storage::write_cause(saved.error());
    log::warn(kTarget, "settings not saved; the change holds until the program ends",
              {{"cause", cause ? storage::to_string(*cause) : std::string_view("other")},
               {"error", saved.error().text()}});
  }
  return saved;
}

// The cells that only mirror a setting for readers that cannot wait on the settings lock follow every saved
// change here, so no caller keeps them in step by hand (an unsaved change leaves them as they were).
boost::asio::awaitable<void> follow_settings(AppState& state, const config::DesktopSettings& now) {
  // Both callers still hold the writer lock here, so the mirrors change in the same order as the
  // saves. The settings lock has been released by then, so waiting for the runtime cell does not
  // block readers of the settings.
  state.require_attested_clients->store(now.require_attested_clients);
  auto runtime_cell = co_await state.active_runtime->write();
  *runtime_cell = now.active_runtime_config;
}

}  // namespace

// Applies the change straight to the live copy, then saves, then updates the mirrors, and returns
// the record it saved. On a failed save the caller gets the error although the live copy already
// has the new values.
boost::asio::awaitable<std::expected<config::DesktopSettings, storage::IoError>> update_settings(
    AppState& state, std::function<void(config::DesktopSettings&)> change) {
  // Lock order is writer first, settings second; keep it in new code. The change must not call an
  // update function and wait for it, since this lock is not released until the outer update ends.
  auto writer = co_await settings_writer().lock();
  config::DesktopSettings copy;
  {
    auto live = co_await state.settings->write();
    // Runs under the write lock, so it should be brief and must not lock the settings itself.
    change(*live);
    copy = *live;
  }
  // Writes from the copy, so the settings lock is free during disk access and readers never wait
  // for the file. The copy sits in the coroutine frame, which lasts until the awaited job is done,
  // so the reference capture holds.
  auto saved = co_await runtime::blocking([&] { return save_settings_file(copy); });
  if (!saved) co_return std::unexpected(saved.error());
  co_await follow_settings(state, copy);
  co_return copy;
}

// Like update_settings, but the change may refuse or report that nothing differs. The results are
// an error for a refusal or a failed save, an empty optional for no change, and the new record
// once it is saved.
boost::asio::awaitable<std::expected<std::optional<config::DesktopSettings>, ipc::IpcError>> update_settings_checked(
    AppState& state, SettingsCheck change) {
  auto writer = co_await settings_writer().lock();
  config::DesktopSettings copy;
  {
    auto live = co_await state.settings->write();
    // The change edits a copy and the live record is replaced only after the verdict, so a refusal
    // halfway through leaves no partial edit behind. The write lock spans both steps, so nothing
    // can alter the live record in between.
    copy = *live;
    auto verdict = change(copy);
    if (!verdict) co_return std::unexpected(verdict.error());
    // Returns before the live copy, the file and the mirrors are touched, so edits made to the
    // copy are discarded with this verdict.
    if (*verdict == SettingsVerdict::unchanged) co_return std::nullopt;
    *live = copy;
  }
  auto saved = co_await runtime::blocking([&] { return save_settings_file(copy); });
  // The live copy was replaced before the save, so this error means "not on disk", not "not
  // applied".
  if (!saved) co_return std::unexpected(ipc::IpcError::write_failed(saved.error()));
  co_await follow_settings(state, copy);
  co_return std::optional<config::DesktopSettings>(std::move(copy));
}

}  // namespace quorva::state
