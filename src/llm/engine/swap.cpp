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

asio::awaitable<bool> runs_path(const EngineContext& cells, const fs::path& model_path) {
  const auto running = co_await read_copy(cells.running_model_path);
  co_return running && server::sidecar::same_path(fs::path(*running), model_path);
}

}  // namespace

std::optional<Hold> try_hold(const runtime::SharedMutex<>& lock) {
  if (!lock) return Hold{};
  return lock->try_lock();
}

asio::awaitable<std::expected<Started, runtime::process::SpawnError>> replace_server(const EngineContext& cells,
                                                                                     const EngineOptions& options,
                                                                                     fs::path model_path,
                                                                                     bool keep_serving) {
  const auto settings = co_await read_copy(cells.settings);
  const auto program = co_await runtime::blocking([&] { return server::installer::binary_path(options.installer); });

  auto slot = co_await cells.llama_server_child->lock();
  if (keep_serving && slot->has_value() && (*slot)->valid()) {
    auto watch = (*slot)->exit_watch();
    if (!watch.exited() && co_await runs_path(cells, model_path))
      co_return Started{Replacement::kept, std::move(watch), (*slot)->pid()};
  }
  if (slot->has_value()) {
    std::optional<runtime::process::Child> old = std::move(*slot);
    slot->reset();
    if (old->valid()) (void)co_await old->kill_and_wait();
  }
  auto started = co_await server::spawn::spawn_serve_detached(model_path, program, settings.active_runtime_config,
                                                              options.endpoints);
  if (!started) {
    auto path = co_await cells.running_model_path->write();
    path->reset();
    co_return std::unexpected(started.error());
  }
  Started out{Replacement::started, started->exit_watch(), started->pid()};
  *slot = std::move(*started);
  {
    auto path = co_await cells.running_model_path->write();
    *path = model_path.string();
  }
  slot.unlock();
  cells.llm_unloaded->store(false);
  co_return out;
}

asio::awaitable<server::health::ReadyOutcome> wait_ready(const Started& started, const EngineOptions& options) {
  co_return co_await server::health::wait_for_ready(options.endpoints.ready_budget, started.watch, options.endpoints);
}

asio::awaitable<SwitchResult> switch_model(const EngineContext& cells, const EngineOptions& options, std::string id,
                                           fs::path model_path, SwitchHooks hooks) {
  SwitchResult result;
  auto hold = try_hold(cells.switch_lock);
  if (!hold) co_return result;

  auto publish = [&](EngineStatus status) -> asio::awaitable<void> {
    if (hooks.publish) co_await hooks.publish(std::move(status));
  };

  // Decided under the switch lock: no other switch can change the running file meanwhile.
  const bool restart = !co_await runs_path(cells, model_path);
  std::optional<Started> started;
  if (restart) {
    if (hooks.claim_restart && !hooks.claim_restart()) co_return result;
    auto replaced = co_await replace_server(cells, options, model_path);
    if (!replaced) {
      result.outcome = SwitchOutcome::spawn_failed;
      result.error = replaced.error().text();
      co_await publish(EngineStatus::failed("model_load_failed"));
      co_return result;
    }
    started = std::move(*replaced);
    co_await publish(EngineStatus::of(false, 75, EngineStage::warming));
  }
  {
    auto active = co_await cells.active_llm_model_id->write();
    *active = id;
  }
  if (!restart) {
    result.outcome = SwitchOutcome::already_serving;
    result.hold = std::move(hold);
    co_return result;
  }
  if (co_await wait_ready(*started, options) != server::health::ReadyOutcome::ready) {
    result.outcome = SwitchOutcome::timed_out;
    co_await publish(EngineStatus::failed("engine_load_timeout"));
    co_return result;
  }
  co_await publish(EngineStatus::of(true, 100, EngineStage::ready));
  result.outcome = SwitchOutcome::ready;
  result.hold = std::move(hold);
  co_return result;
}

}  // namespace quorva::llm::engine::swap
