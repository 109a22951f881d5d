/*
 * Replaces the llama-server child with one for another model file and follows it until it serves,
 * fails or is taken away. switch_model is the full path: it takes the switch lock, refuses
 * unservable files, calls replace_server, then await_load, and goes back to the previous model if
 * the load fails. The switch lock orders whole switches, while the child slot's lock covers single
 * steps, so an unload can still remove the child during a wait. For that reason the pid is
 * compared with the slot again after waits. Where both are held, the slot is locked before the
 * running path.
 */
#include "llm/engine/swap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/engine_log.hpp"
#include "diagnostics/log.hpp"
#include "llm/gguf_meta.hpp"
#include "diagnostics/text.hpp"
#include "llm/server/installer.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::engine::swap {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Returns a copy and drops the read guard with it, so callers can wait or take other locks without
// blocking writers.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

}  // namespace

std::string shown_file_name(const fs::path& model_path) {
  return diagnostics::text::shown(model_path.filename().native());
}

// The running path is read while the slot is locked, because replace_server changes both under
// that lock; the child and the path therefore belong together. A child that has exited does not
// count, even if its path is still recorded.
asio::awaitable<bool> serves_path(const EngineContext& cells, const fs::path& model_path) {
  auto slot = co_await cells.llama_server_child->lock();
  if (!slot->has_value() || !(*slot)->valid() || (*slot)->exit_watch().exited()) co_return false;
  const auto running = co_await read_copy(cells.running_model_path);
  co_return running && server::sidecar::same_path(fs::path(*running), model_path);
}

// False once the slot is empty or holds another child, which is how a waiting caller learns that
// its server was unloaded or replaced.
asio::awaitable<bool> still_ours(const EngineContext& cells, int pid) {
  auto slot = co_await cells.llama_server_child->lock();
  co_return slot->has_value() && (*slot)->pid() == pid;
}

std::optional<Hold> try_hold(const runtime::SharedMutex<>& lock) {
  // Without a lock there is nothing to compete for, so an empty Hold counts as success. An empty
  // optional means that someone else holds the lock.
  if (!lock) return Hold{};
  return lock->try_lock();
}

asio::awaitable<std::expected<Started, runtime::process::SpawnError>> replace_server(const EngineContext& cells,
                                                                                     const EngineOptions& options,
                                                                                     fs::path model_path,
                                                                                     bool keep_serving) {
  ReplaceOptions how;
  how.keep_serving = keep_serving;
  co_return co_await replace_server(cells, options, std::move(model_path), std::move(how));
}

asio::awaitable<std::expected<Started, runtime::process::SpawnError>> replace_server(const EngineContext& cells,
                                                                                     const EngineOptions& options,
                                                                                     fs::path model_path,
                                                                                     ReplaceOptions how) {
  // Settings and program path are fetched before the slot is locked, so the lookup does not keep
  // others from the slot.
  const auto settings = co_await read_copy(cells.settings);
  const auto program = co_await runtime::blocking([&] { return server::installer::binary_path(options.installer); });

  // Held through kill, spawn and bookkeeping, so whoever locks the slot next sees the finished
  // change and not a half-done one.
  auto slot = co_await cells.llama_server_child->lock();
  // Keeping the server needs a valid child that has not exited and a recorded path equal to the
  // requested one. The kept result carries an empty capture, since no new process was started.
  if (how.keep_serving && slot->has_value() && (*slot)->valid()) {
    auto watch = (*slot)->exit_watch();
    const auto running = co_await read_copy(cells.running_model_path);
    if (!watch.exited() && running && server::sidecar::same_path(fs::path(*running), model_path))
      co_return Started{Replacement::kept, std::move(watch), (*slot)->pid(), {}};
  }
  // The old process is killed and waited for before the new one is spawned, so the two do not run
  // side by side. The slot is emptied first and stays empty if the spawn fails.
  if (slot->has_value()) {
    std::optional<runtime::process::Child> old = std::move(*slot);
    slot->reset();
    if (old->valid()) (void)co_await old->kill_and_wait();
  }
  // Starts out as an error, so there is no child until one of the two spawn calls below delivers
  // it.
  std::expected<runtime::process::Child, runtime::process::SpawnError> child =
      std::unexpected(runtime::process::SpawnError{});
  server::spawn::stderr_capture::StderrHandle capture;
  if (how.capture) {
    auto captured = co_await server::spawn::spawn_serve_detached_capturing(
        model_path, program, settings.active_runtime_config, options.endpoints);
    if (captured) {
      child = std::move(captured->child);
      capture = std::move(captured->stderr_capture);
    } else {
      child = std::unexpected(captured.error());
    }
  } else {
    child = co_await server::spawn::spawn_serve_detached(model_path, program, settings.active_runtime_config,
                                                          options.endpoints);
  }
  // The old server is already gone here, so the running path is cleared to match the empty slot.
  // The active id is left as it was.
  if (!child) {
    {
      auto path = co_await cells.running_model_path->write();
      path->reset();
    }
    // The hook runs with the slot still locked, so it must not wait for that lock itself.
    if (how.on_spawn_failure) co_await how.on_spawn_failure(child.error());
    co_return std::unexpected(child.error());
  }
  // The watch and the pid are read before the child is moved into the slot.
  Started out{Replacement::started, child->exit_watch(), child->pid(), std::move(capture)};
  *slot = std::move(*child);
  {
    auto path = co_await cells.running_model_path->write();
    *path = model_path.string();
  }
  if (how.active_id) {
    auto active = co_await cells.active_llm_model_id->write();
    *active = *how.active_id;
  }
  // Still under the slot: an unload that kills this child afterwards sets the flag again.
  cells.llm_unloaded->store(false);
  slot.unlock();
  co_return out;
}

asio::awaitable<server::health::ReadyOutcome> wait_ready(const Started& started, const EngineOptions& options) {
  co_return co_await server::health::wait_for_ready(options.endpoints.ready_budget, started.watch, options.endpoints);
}

// Checks the file's header without starting a server: first whether it can be read, then whether
// it is broken, then whether the file is cut short. An empty result means that none of these was
// found.
std::optional<server::errors::StartFailure> unservable(const fs::path& model_path) {
  const auto walked = gguf_meta::walk_gguf_header(model_path);
  if (!walked) return server::errors::unreadable_file(walked.error().text());
  if (walked->broken) return server::errors::unreadable_file(gguf_meta::text(*walked->broken));
  if (walked->cut_short()) return server::errors::cut_short_file();
  return std::nullopt;
}

server::errors::StartFailure classify_exit(const server::spawn::stderr_capture::Drained& drained,
                                          const fs::path& model_path) {
  // The model's own path always counts as quoted, whatever the capture was told.
  std::vector<std::string> paths = drained.paths;
  paths.push_back(model_path.string());
  const auto& text = drained.full;
  // The paths are passed along so that the classifier can recognise them in the server's output.
  auto failure = server::errors::classify_start_failure(text, model_path.filename().string(), paths);
  // The server's banner always reaches standard error; a start is silent when no line says what went wrong.
  if (failure.code == "model_load_failed" && server::errors::first_telling_line(text, 200, paths).empty()) {
    // Only the general code is refined, and only when the output has no telling line. A more
    // specific code from the classifier is kept.
    failure.code = server::errors::looks_like_device_memory_probe_hang(text, paths)
                       ? "llama_server_crashed_during_probe"
                       : "engine_failed_to_start";
  }
  return failure;
}

asio::awaitable<LoadResult> await_load(const EngineContext& cells, const EngineOptions& options, Started& started,
                                       const fs::path& model_path, std::string_view log_context) {
  LoadResult result;
  // The wait also ends when the child exits, which is the one outcome that goes on to the failure
  // handling below.
  const auto outcome = co_await wait_ready(started, options);
  if (outcome != server::health::ReadyOutcome::child_exited) {
    // A health answer or a time-out counts only if the slot still holds this pid. Otherwise the
    // result goes back with its initial outcome.
    if (co_await still_ours(cells, started.pid))
      result.outcome = outcome == server::health::ReadyOutcome::ready ? LoadOutcome::ready : LoadOutcome::timed_out;
    co_return result;
  }
  server::spawn::stderr_capture::Drained drained;
  {
    // The exited child is removed and its output drained under one hold of the slot. If another
    // child has taken its place, that one and its recorded path are left alone.
    auto slot = co_await cells.llama_server_child->lock();
    if (!slot->has_value() || (*slot)->pid() != started.pid) co_return result;
    std::optional<runtime::process::Child> child = std::move(*slot);
    slot->reset();
    // The capture is moved out of started, so a Started can be drained only once.
    drained = co_await server::spawn::stop_and_drain(*child, std::move(started.capture));
    auto running = co_await cells.running_model_path->write();
    running->reset();
  }
  result.outcome = LoadOutcome::failed;
  result.failure = classify_exit(drained, model_path);
  const std::string tail = engine_log_tail(drained.full);
  const std::string path_text = model_path.string();
  const fs::path logs = options.endpoints.resolved_logs_dir();
  // The slot is already released here, and the file is written through the blocking helper so that
  // disk work does not stall the coroutines.
  co_await runtime::blocking([&] {
    diagnostics::engine_log::append_failure(logs, log_context, path_text, result.failure.code, tail);
  });
  co_return result;
}

asio::awaitable<RespawnOutcome> respawn_if_serving(const EngineContext& cells, const EngineOptions& options,
                                                   fs::path model_path) {
  std::optional<Hold> hold;
  // This waits for a switch in progress instead of giving up. The running path is read only
  // afterwards, so a switch that finished meanwhile to another model yields not_serving and its
  // server is left alone.
  if (cells.switch_lock) hold = co_await cells.switch_lock->lock();
  const auto running = co_await read_copy(cells.running_model_path);
  if (!running || !server::sidecar::same_path(fs::path(*running), model_path)) co_return RespawnOutcome::not_serving;
  auto started = co_await replace_server(cells, options, fs::path(*running));
  if (!started) co_return RespawnOutcome::spawn_failed;
  const auto outcome = co_await wait_ready(*started, options);
  // Ownership is checked before the outcome is used: a child killed by an unload would otherwise
  // be reported as timed_out.
  if (!co_await still_ours(cells, started->pid)) co_return RespawnOutcome::cancelled;
  co_return outcome == server::health::ReadyOutcome::ready ? RespawnOutcome::ready : RespawnOutcome::timed_out;
}

namespace {

// Waits for the previous model's server, still under the switch lock, and says when it serves again. One
// that fails again is the watcher's to report.
asio::awaitable<void> settle_previous(EngineContext cells, EngineOptions options, Started started,
                                      [[maybe_unused]] std::optional<Hold> hold, Publish publish) {
  const auto outcome = co_await wait_ready(started, options);
  // Silent unless the server is ready and still in the slot; a status for a child that was taken
  // away would overwrite the newer one.
  if (outcome != server::health::ReadyOutcome::ready || !co_await still_ours(cells, started.pid)) co_return;
  log::info(kTarget, "model switch: the previous model serves again");
  auto ready = co_await ready_status(cells);
  if (publish) co_await publish(std::move(ready));
}

}  // namespace

asio::awaitable<void> restore_previous(const EngineContext& cells, const EngineOptions& options,
                                       std::optional<std::string> id, std::optional<std::string> path,
                                       std::optional<Hold> hold, Publish publish) {
  {
    // Restored before anything else, so the active id is right even when there is no path to start
    // or the spawn fails.
    auto active = co_await cells.active_llm_model_id->write();
    *active = id;
  }
  if (!path) co_return;  // nothing was served: the watcher starts what is active
  ReplaceOptions how;
  // If id is empty, replace_server skips its own write, and the empty value stored above stands.
  how.active_id = id;
  auto started = co_await replace_server(cells, options, fs::path(*path), std::move(how));
  if (!started) co_return;
  if (publish) co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  const auto executor = co_await asio::this_coro::executor;
  // Detached, so the caller can report its failure without waiting for the previous model to load.
  // The coroutine gets its own context, options and Started because it outlives this call, and the
  // moved hold keeps the switch lock until it ends.
  asio::co_spawn(executor, settle_previous(cells, options, std::move(*started), std::move(hold), std::move(publish)),
                 asio::detached);
}

asio::awaitable<SwitchResult> switch_model(const EngineContext& cells, const EngineOptions& options, std::string id,
                                           fs::path model_path, SwitchHooks hooks) {
  SwitchResult result;
  std::optional<Hold> hold;
  // A missing lock takes the other branch even when waiting was asked for, because try_hold
  // answers that case with an empty Hold.
  if (hooks.wait_for_lock && cells.switch_lock)
    hold = co_await cells.switch_lock->lock();
  else
    hold = try_hold(cells.switch_lock);
  if (!hold) co_return result;

  // Wraps the optional hook so that the steps below need no check of their own.
  auto publish = [&](EngineStatus status) -> asio::awaitable<void> {
    if (hooks.publish) co_await hooks.publish(std::move(status));
  };

  // Decided under the switch lock: no other switch can change the running file meanwhile.
  const bool restart = !co_await serves_path(cells, model_path);
  if (!restart) {
    {
      auto active = co_await cells.active_llm_model_id->write();
      *active = id;
    }
    mark_own_pick(cells, std::nullopt);
    result.outcome = SwitchOutcome::already_serving;
    // The lock goes to the caller with the result and stays held until the caller lets it go.
    // Returns that do not set result.hold release it here or pass it to restore_previous.
    result.hold = std::move(hold);
    co_return result;
  }
  // A file that cannot serve is refused while the running server still serves.
  if (auto refused = co_await runtime::blocking([&] { return unservable(model_path); })) {
    result.outcome = SwitchOutcome::unservable;
    result.failure = std::move(*refused);
    co_return result;
  }
  // Asked last, so a model already served or a refused file does not use up the claim.
  if (hooks.claim_restart && !hooks.claim_restart()) co_return result;
  // Both values must be read before replace_server overwrites them; restore_previous needs them if
  // the load fails.
  const auto previous_id = co_await read_copy(cells.active_llm_model_id);
  const auto previous_path = co_await read_copy(cells.running_model_path);
  ReplaceOptions how;
  how.capture = true;
  how.active_id = id;
  // Capturing by reference works because replace_server awaits the hook while this coroutine's
  // locals are still alive.
  how.on_spawn_failure = [&](const runtime::process::SpawnError&) -> asio::awaitable<void> {
    auto failed = EngineStatus::failed("model_load_failed");
    co_await publish(std::move(failed));
  };
  auto started = co_await replace_server(cells, options, model_path, std::move(how));
  if (!started) {
    result.outcome = SwitchOutcome::spawn_failed;
    result.error = started.error().text();
    co_return result;
  }
  {
    // Told only while the server is still ours, under its slot: an unload that came first has already said
    // "unloaded", and one that comes next says it after this.
    auto slot = co_await cells.llama_server_child->lock();
    // Comparing the pid also catches a different server that was started in the short gap after
    // replace_server released the slot.
    if (!slot->has_value() || (*slot)->pid() != started->pid) {
      result.outcome = SwitchOutcome::cancelled;
      co_return result;
    }
    co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  }
  auto loaded = co_await await_load(cells, options, *started, model_path, "model_switch");
  switch (loaded.outcome) {
    case LoadOutcome::cancelled:
      // An unload or a removal took the child: the slot is theirs now, and so is the status.
      result.outcome = SwitchOutcome::cancelled;
      co_return result;
    case LoadOutcome::timed_out: {
      result.outcome = SwitchOutcome::timed_out;
      auto failed = EngineStatus::failed("engine_load_timeout").for_model(id, shown_file_name(model_path));
      co_await publish(std::move(failed));
      co_return result;
    }
    case LoadOutcome::failed:
      result.outcome = SwitchOutcome::load_failed;
      result.failure = loaded.failure;
      // The failure is published before the restore begins, so the previous model's warming status
      // follows it and is not overwritten by it.
      co_await publish(EngineStatus::failed_with_detail(loaded.failure.code, loaded.failure.message)
                           .for_model(id, shown_file_name(model_path)));
      co_await restore_previous(cells, options, previous_id, previous_path, std::move(hold), hooks.publish);
      co_return result;
    case LoadOutcome::ready:
      break;
  }
  // Reached only when the new server answered and was still in the slot at await_load's check.
  mark_own_pick(cells, std::nullopt);
  co_await publish(EngineStatus::of(true, 100, EngineStage::ready));
  result.outcome = SwitchOutcome::ready;
  result.hold = std::move(hold);
  co_return result;
}

}  // namespace quorva::llm::engine::swap
