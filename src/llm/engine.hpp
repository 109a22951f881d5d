#pragma once
// The language-model engine: keeps one local llama-server running by itself. Publishes the engine status to
// the window and the phones, prepares the server (install, choose a model, start, wait, classify a failed
// start, count it per model), and supervises it from a watcher task that retries after every failed probe.
//
// Who owns what: the server child lives in the state's llama_server_child slot. Every path that replaces it holds
// that slot from taking the old child out until the new one is stored, and never across an HTTP request
// or a readiness wait (the quit path takes the slot from the GUI thread). A preparation only ever acts on the
// child it started itself: once the slot holds another one (a switch, an unload, a delete), it steps aside.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "diagnostics/repeated_warning.hpp"
#include "llm/backend.hpp"
#include "llm/endpoints.hpp"
#include "llm/engine/fail_ledger.hpp"
#include "llm/engine/status.hpp"
#include "llm/events.hpp"
#include "llm/server/child_cell.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "llm/server/installer.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::llm::engine {

using status::EngineStage;
using status::EngineStatus;

inline constexpr std::string_view kTarget = "quorva_desktop_lib::llm::engine";

using StatusCell = runtime::SharedRw<EngineStatus>;

// A model the engine picked by itself (its fallback search, its default pick, a phone's chat with no model
// chosen), not one the user or a phone chose: only such a pick gives way to the next model when it cannot
// be started. In memory only.
struct OwnPick {
  std::string id;
  std::string note;  // why it stands in for an earlier pick that could not be started; empty for a first pick
};
using OwnPickCell = std::shared_ptr<runtime::PlainCell<std::optional<OwnPick>>>;

// What the engine works on, built by the application state (AppState::engine_context()): handles to the
// state's cells (the same cells, so a change on either side is seen at once), the live settings, and the
// push of the director status to the phones.
struct EngineContext {
  StatusCell engine_status;
  LlmBackendCell llm_backend;
  runtime::SharedRw<std::optional<std::string>> active_llm_model_id;
  server::ChildCell llama_server_child;
  runtime::SharedRw<std::optional<std::string>> running_model_path;
  runtime::SharedCounter image_jobs_in_flight;
  runtime::SharedFlag llm_unloaded;
  runtime::PeerBroadcast peer_broadcast;
  runtime::SharedRw<config::DesktopSettings> settings;
  std::function<boost::asio::awaitable<void>()> push_director_status;  // may be empty
  // Held by whoever replaces the server for a reason of its own (a switch, a re-warm, a start), from its
  // decision to its last status: see llm::engine::swap. Empty: nothing is serialised.
  runtime::SharedMutex<> switch_lock;
  // Which active id the engine picked by itself. Empty: no pick gives way.
  OwnPickCell own_pick;
  // Grows when something changes that may mend a failure no new attempt mends by itself (the model list,
  // the user's Retry): a watcher waiting for a change prepares again. Empty: nothing tells it.
  runtime::SharedCounter watcher_wake;
  // The preparation's failure warning ("engine prepare stage", stage failed), said once while it repeats
  // and cleared by a ready status. Empty: each failure is said.
  std::shared_ptr<diagnostics::RepeatedWarning> failure_warning;
};

// Tells a watcher that waits for a change that something changed.
void wake_watcher(const runtime::SharedCounter& wake);

// Marks `id` as the engine's own pick, or (none) forgets the mark: the user or a phone chose.
void mark_own_pick(const EngineContext& cells, std::optional<OwnPick> pick);
// The mark, when it names `id`.
std::optional<OwnPick> own_pick_of(const EngineContext& cells, std::string_view id);

// The ready status's note when an own pick gave way: "X.gguf could not be started: <cause>. Y.gguf is used
// instead." Each sentence ends with its stop, and a long cause is cut ("…") so the note fits a status's
// detail whole.
std::string gave_way_note(std::string_view file, std::string_view cause, std::string_view used);
// The failed status's detail when the last own pick could not be started either: "No model could be
// started. X.gguf: <cause>." with the same stops and cut.
std::string none_started_detail(std::string_view file, std::string_view cause);

// What the engine reaches of the shell: the window (events) and the managed state's cells (the active model
// id and the phones' channel for status frames, the director push). Either may be missing; what needs it is
// then skipped.
struct App {
  std::shared_ptr<runtime::AppHandle> window;
  std::shared_ptr<const EngineContext> state;
};

// Where the server runs and where its program is installed from. Production uses the defaults.
struct EngineOptions {
  server::EngineEndpoints endpoints;
  server::installer::Endpoints installer;

  // The installer's root follows endpoints.install_root; `hardware` picks the release flavour.
  static EngineOptions with(server::EngineEndpoints endpoints, llm::Endpoints hardware = {});
};

// ---- status publication ----

// Stores the status; when it changed, sends "engine_status:changed" to the window and an
// "engine_status_changed" frame to the phones. Emit and send failures are ignored.
boost::asio::awaitable<void> set_engine_status(const App& app, const StatusCell& cell, EngineStatus status);
boost::asio::awaitable<void> set_failed(const App& app, const StatusCell& cell, std::string message,
                                        std::uint64_t count);
boost::asio::awaitable<void> set_failed_with_detail(const App& app, const StatusCell& cell, std::string error,
                                                    std::string detail, std::uint64_t count);
// A failed status already built (one naming the model it is about), logged as set_failed_with_detail logs.
boost::asio::awaitable<void> set_failed_status(const App& app, const StatusCell& cell, EngineStatus failed,
                                               std::uint64_t count);
boost::asio::awaitable<void> set_status(const App& app, const StatusCell& cell, bool ready, std::uint8_t percent,
                                        EngineStage stage);

// set_engine_status once the shell's window is there; before that (a phone's request early in start-up) the
// status is dropped.
boost::asio::awaitable<void> publish_if_window(std::shared_ptr<runtime::AppHandle> window, const EngineContext& cells,
                                               EngineStatus status);

// Tells the phones ("active_model_changed"), the window ("settings:active-model-changed") and the director
// status that the active model is now `id`.
boost::asio::awaitable<void> broadcast_active_model_changed(const App& app, runtime::PeerBroadcast peers,
                                                            std::string id);
// The same sends without the watcher's log line, for the switch commands that log their own.
boost::asio::awaitable<void> announce_active_model(const App& app, runtime::PeerBroadcast peers, std::string id);

// ---- preparation ----

// One attempt to bring the engine to "ready"; every outcome is published as a status. Never retries.
// Without a usable active model it starts the first listed model whose header reads and that has not
// failed twice in a row; when models are installed but none of them reads, it fails as "no_readable_models".
boost::asio::awaitable<void> prepare_once(App app, EngineContext cells, fail_ledger::SharedLedger ledger,
                                          std::uint64_t count, EngineOptions options);

// The lines of a failed start worth keeping in "engine-load.log": line ends normalised, the tokenizer
// dumps left out, the last 200 lines.
std::string engine_log_tail(std::string_view stderr_text);

// ---- watcher ----

// The status tells a model that could not be loaded: its server exited while loading it, or it failed too
// often to be started again. Such a failure always comes with its reason as the detail (a start that never
// happened, a time-out, an installer failure or a missing model do not count).
bool is_load_failure(const EngineStatus& status);

// The ready status; while the active model stands in for an own pick that could not be started, its detail
// says so.
boost::asio::awaitable<EngineStatus> ready_status(const EngineContext& cells);

// Makes the first listed model whose header reads and that has not failed twice in a row active (in memory
// only, marked as the engine's own pick) when no model is active.
boost::asio::awaitable<void> auto_select_default_model(App app, EngineContext cells,
                                                       fail_ledger::SharedLedger ledger = nullptr);

// Tells the window once per run ("engine:auto_loaded") that the model active at start-up is loaded again.
boost::asio::awaitable<void> maybe_emit_auto_loaded(App app, EngineContext cells,
                                                    std::shared_ptr<std::atomic<bool>> auto_loaded,
                                                    std::optional<std::string> last_active);

// What one watcher run keeps for its life.
struct WatcherRun {
  fail_ledger::SharedLedger ledger;
  std::optional<std::string> last_active;  // the active id when the watcher started
  std::shared_ptr<std::atomic<bool>> auto_loaded;
  // How many times the loop has looked at the engine's state while it stood aside (an image job) or waited
  // for a change: what shows that a quiet watcher is still looking.
  std::shared_ptr<std::atomic<std::uint64_t>> looks;

  static WatcherRun start(const EngineContext& cells);
};

// The watcher loop: prepare, then probe every endpoints.watcher_period and prepare again after a failed
// probe; stands aside while an image generation runs or the model is unloaded. After a failure that only a
// change can mend (no model, no readable model, every model failed to start) it neither probes nor prepares
// until something changes: watcher_wake, the active id, the model folders, a server in the slot, an image
// job or an unload. Ends only on `stop`.
boost::asio::awaitable<void> watcher_task(App app, EngineContext cells, WatcherRun run, EngineOptions options,
                                          std::stop_token stop = {});

// Starts the watcher on the shell's run time for the life of the process and returns at once.
void spawn_watcher(runtime::IoRuntime& runtime, App app, EngineContext cells, EngineOptions options = {});

}  // namespace quorva::llm::engine
