#include "llm/engine/swap.hpp"

#include "llm/server/installer.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::engine::swap {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

}  // namespace

asio::awaitable<bool> serves_path(const EngineContext& cells, const fs::path& model_path) {
  auto slot = co_await cells.llama_server_child->lock();
  if (!slot->has_value() || !(*slot)->valid() || (*slot)->exit_watch().exited()) co_return false;
  const auto running = co_await read_copy(cells.running_model_path);
  co_return running && server::sidecar::same_path(fs::path(*running), model_path);
}

asio::awaitable<bool> still_ours(const EngineContext& cells, int pid) {
  auto slot = co_await cells.llama_server_child->lock();
  co_return slot->has_value() && (*slot)->pid() == pid;
}

std::optional<Hold> try_hold(const runtime::SharedMutex<>& lock) {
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
  const auto settings = co_await read_copy(cells.settings);
  const auto program = co_await runtime::blocking([&] { return server::installer::binary_path(options.installer); });

  auto slot = co_await cells.llama_server_child->lock();
  if (how.keep_serving && slot->has_value() && (*slot)->valid()) {
    auto watch = (*slot)->exit_watch();
    const auto running = co_await read_copy(cells.running_model_path);
    if (!watch.exited() && running && server::sidecar::same_path(fs::path(*running), model_path))
      co_return Started{Replacement::kept, std::move(watch), (*slot)->pid(), {}};
  }
  if (slot->has_value()) {
    std::optional<runtime::process::Child> old = std::move(*slot);
    slot->reset();
    if (old->valid()) (void)co_await old->kill_and_wait();
  }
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
  if (!child) {
    {
      auto path = co_await cells.running_model_path->write();
      path->reset();
    }
    if (how.on_spawn_failure) co_await how.on_spawn_failure(child.error());
    co_return std::unexpected(child.error());
  }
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

asio::awaitable<RespawnOutcome> respawn_if_serving(const EngineContext& cells, const EngineOptions& options,
                                                   fs::path model_path) {
  std::optional<Hold> hold;
  if (cells.switch_lock) hold = co_await cells.switch_lock->lock();
  const auto running = co_await read_copy(cells.running_model_path);
  if (!running || !server::sidecar::same_path(fs::path(*running), model_path)) co_return RespawnOutcome::not_serving;
  auto started = co_await replace_server(cells, options, fs::path(*running));
  if (!started) co_return RespawnOutcome::spawn_failed;
  const auto outcome = co_await wait_ready(*started, options);
  if (!co_await still_ours(cells, started->pid)) co_return RespawnOutcome::cancelled;
  co_return outcome == server::health::ReadyOutcome::ready ? RespawnOutcome::ready : RespawnOutcome::timed_out;
}

asio::awaitable<SwitchResult> switch_model(const EngineContext& cells, const EngineOptions& options, std::string id,
                                           fs::path model_path, SwitchHooks hooks) {
  SwitchResult result;
  std::optional<Hold> hold;
  if (hooks.wait_for_lock && cells.switch_lock)
    hold = co_await cells.switch_lock->lock();
  else
    hold = try_hold(cells.switch_lock);
  if (!hold) co_return result;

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
    result.outcome = SwitchOutcome::already_serving;
    result.hold = std::move(hold);
    co_return result;
  }
  if (hooks.claim_restart && !hooks.claim_restart()) co_return result;
  ReplaceOptions how;
  how.active_id = id;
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
    if (!slot->has_value() || (*slot)->pid() != started->pid) {
      result.outcome = SwitchOutcome::cancelled;
      co_return result;
    }
    co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  }
  const auto outcome = co_await wait_ready(*started, options);
  // An unload or a removal took the child: the slot is theirs now, and so is the status.
  if (!co_await still_ours(cells, started->pid)) {
    result.outcome = SwitchOutcome::cancelled;
    co_return result;
  }
  if (outcome != server::health::ReadyOutcome::ready) {
    result.outcome = SwitchOutcome::timed_out;
    auto failed = EngineStatus::failed("engine_load_timeout");
    co_await publish(std::move(failed));
    co_return result;
  }
  co_await publish(EngineStatus::of(true, 100, EngineStage::ready));
  result.outcome = SwitchOutcome::ready;
  result.hold = std::move(hold);
  co_return result;
}

}  // namespace quorva::llm::engine::swap
