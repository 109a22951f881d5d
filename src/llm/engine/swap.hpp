#pragma once
// The one replacement of the running llama-server for a reason of the caller's own: a model switch (from the
// window or a phone) and the re-warm of an unloaded engine.
//
// Two locks, never confused:
// - the child slot (EngineContext::llama_server_child) is held only from taking the old child out until the
//   new one is stored, as by every path that touches the child;
// - the switch lock (EngineContext::switch_lock) is held by a switch, a re-warm or an engine start from its
//   decision until its last status (and, for a switch, until the settings name the new model). It is only
//   ever tried, never waited for: a caller that finds it held answers "busy" at once, so no phone session
//   and no window command waits behind a 60-second readiness wait, and two switches never interleave.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "llm/engine.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/health.hpp"
#include "llm/server/spawn/stderr_capture.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::engine::swap {

using Hold = runtime::AsyncMutex<>::Guard;
// Publishes an engine status for whoever replaces the server.
using Publish = std::function<boost::asio::awaitable<void>(EngineStatus)>;

// The switch lock without waiting; none while another replacement holds it. An empty lock cell gives an
// empty hold (nothing to serialise).
std::optional<Hold> try_hold(const runtime::SharedMutex<>& lock);

enum class Replacement {
  started,  // a new server was started on the path
  kept,     // a live child already serving the path stayed (only with keep_serving)
};

struct Started {
  Replacement how = Replacement::started;
  runtime::process::ExitWatch watch;  // the serving child's exit
  int pid = -1;
  server::spawn::stderr_capture::StderrHandle capture;  // empty unless the start captured standard error
};

// What a replacement does besides the server itself.
struct ReplaceOptions {
  // A live child started on the same path (running_model_path) stays.
  bool keep_serving = false;
  // Start with standard error captured (Started::capture).
  bool capture = false;
  // Stored as active_llm_model_id together with the child, under the slot's lock, so an unload that takes
  // the slot afterwards always clears it.
  std::optional<std::string> active_id;
  // Told of a failed start while the slot is still held (running_model_path already cleared): a failure is
  // published before any other path can start a server.
  std::function<boost::asio::awaitable<void>(const runtime::process::SpawnError&)> on_spawn_failure;
};

// Puts a server for `model_path` into the slot. Under the slot's lock: with `keep_serving`, a live child
// started on the same path (running_model_path) stays; otherwise the old child is killed and awaited
// through its pidfd (never blocking a worker), and the new one is started with the live settings' launch
// record and stored. After a start: running_model_path is the path and llm_unloaded is cleared. A failed
// start leaves the slot empty and running_model_path cleared (the old server is gone), so a later switch to
// that file restarts instead of taking it for the running one.
boost::asio::awaitable<std::expected<Started, runtime::process::SpawnError>> replace_server(
    const EngineContext& cells, const EngineOptions& options, std::filesystem::path model_path,
    bool keep_serving = false);
boost::asio::awaitable<std::expected<Started, runtime::process::SpawnError>> replace_server(
    const EngineContext& cells, const EngineOptions& options, std::filesystem::path model_path,
    ReplaceOptions how);

// A model file's name as the window shows it (`diagnostics::text::shown`).
std::string shown_file_name(const std::filesystem::path& model_path);

// The slot holds a live child and running_model_path is `model_path`: the file is served by our server.
boost::asio::awaitable<bool> serves_path(const EngineContext& cells, const std::filesystem::path& model_path);

// The slot still holds the child of this pid (a replacement's own child; an unload, a removal or another
// switch takes it out).
boost::asio::awaitable<bool> still_ours(const EngineContext& cells, int pid);

// The readiness wait of a (re)started server with the options' budget; ends at once when the child exits.
boost::asio::awaitable<server::health::ReadyOutcome> wait_ready(const Started& started,
                                                                const EngineOptions& options);

// ---- whether a file can serve, and what became of a start ----

// Why a model file cannot serve, known without starting a server: its header does not read whole, or the
// file stops before the tensor data it describes ends (ModelInfo::pickable()). None when it may be tried.
// Blocking.
std::optional<server::errors::StartFailure> unservable(const std::filesystem::path& model_path);

// A start whose child exited, from its whole standard error: classified with the model file's name as the
// hint and the paths it was given (the model's always among them) read as quoted; one that says nothing
// telling is "engine_failed_to_start", or "llama_server_crashed_during_probe" when it died fitting the model
// to the devices' memory.
server::errors::StartFailure classify_exit(const server::spawn::stderr_capture::Drained& drained,
                                          const std::filesystem::path& model_path);

enum class LoadOutcome {
  ready,
  failed,     // the child exited first: it left the slot, running_model_path is cleared
  timed_out,  // alive and not ready within the budget: left running
  cancelled,  // its child left the slot (an unload, a removal) meanwhile
};

struct LoadResult {
  LoadOutcome outcome = LoadOutcome::cancelled;
  server::errors::StartFailure failure;  // failed
};

// Waits for a server that replace_server started (with `capture` for a reason to give). A child that exits
// before it is ready is a failed load, known at once: its standard error is drained, classified and
// appended to "engine-load.log" under `log_context`.
boost::asio::awaitable<LoadResult> await_load(const EngineContext& cells, const EngineOptions& options,
                                              Started& started, const std::filesystem::path& model_path,
                                              std::string_view log_context);

// ---- the restart of the served file, so it picks up a projector its sidecar now names ----

enum class RespawnOutcome {
  not_serving,   // running_model_path is not the file: nothing done
  ready,         // restarted on the same file and ready
  timed_out,     // restarted, not ready within the budget
  spawn_failed,  // the new server did not start: the slot stays empty, running_model_path cleared
  cancelled,     // its child left the slot (an unload, a removal) before it was ready
};

// Waits for the switch lock and holds it through the readiness wait, so the watcher and the switches stand
// aside while the server is down. Changes no engine status and no active id.
boost::asio::awaitable<RespawnOutcome> respawn_if_serving(const EngineContext& cells, const EngineOptions& options,
                                                          std::filesystem::path model_path);

// After a failed load: `id` is the active id again and its file `path`, when one was served before, is
// started again; the readiness wait goes on in the background, holding `hold` (the switch lock) and telling
// `publish` (which must own what it uses) when the model serves again.
boost::asio::awaitable<void> restore_previous(const EngineContext& cells, const EngineOptions& options,
                                              std::optional<std::string> id, std::optional<std::string> path,
                                              std::optional<Hold> hold, Publish publish);

// ---- the switch of the active model, shared by the window's and the phones' commands ----

enum class SwitchOutcome {
  already_serving,  // the file was running: nothing restarted
  ready,            // restarted and ready
  busy,             // the switch lock was held, or `claim_restart` refused
  unservable,       // the file cannot serve (SwitchResult::failure): refused, nothing stopped or published
  spawn_failed,     // the new server did not start (status failed "model_load_failed")
  load_failed,      // the new server exited before it was ready (SwitchResult::failure, also the status);
                    // the previous model is active again and its file started again
  timed_out,        // alive, not ready within the budget (status failed "engine_load_timeout"), left running
  cancelled,        // its child left the slot (an unload, a removal): nothing more changed or published
};

struct SwitchResult {
  SwitchOutcome outcome = SwitchOutcome::busy;
  std::string error;  // spawn_failed: the start error's text
  server::errors::StartFailure failure;  // unservable, load_failed
  // The switch lock, still held for already_serving and ready: the caller saves the settings before it
  // lets go, so a later switch cannot save its model under this one's.
  std::optional<Hold> hold;
};

struct SwitchHooks {
  // Publishes an engine status (warming, ready, failed). Owns what it uses: after a failed load it also
  // tells, later, that the previous model is ready again.
  Publish publish;
  // Asked once a restart is known to be needed, before anything is stopped; false refuses (busy).
  std::function<bool()> claim_restart;
  // Wait for the switch lock instead of answering busy (the window's switch: one after the other).
  bool wait_for_lock = false;
};

// Makes `id` (whose file is `model_path`) the active model: under the switch lock, restarts the server
// unless our live child already serves the same file, sets active_llm_model_id (with the new child, under
// the slot's lock), and waits for readiness after a restart. A file that cannot serve is refused before
// the running server is stopped. A new server that exits before it is ready is a failed load: the previous
// active id comes back and its file is started again, still under the switch lock until it is ready. A child that leaves the slot meanwhile ends the
// switch as cancelled. Saving the settings and telling the phones and the window are the caller's.
boost::asio::awaitable<SwitchResult> switch_model(const EngineContext& cells, const EngineOptions& options,
                                                  std::string id, std::filesystem::path model_path,
                                                  SwitchHooks hooks);

}  // namespace quorva::llm::engine::swap
