#include "network/bridge/handlers/image_assets/llm_swap.hpp"

#include <filesystem>
#include <system_error>

#include "diagnostics/log.hpp"
#include "llm/engine.hpp"
#include "llm/server/installer.hpp"
#include "llm/server/spawn.hpp"
#include "llm/engine/rewarm.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::image_assets {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSwapTarget = "quorva_desktop_lib::network::bridge::handlers::image_assets";

// The engine's switch lock and record; without the state (a context built bare) nothing is serialised and
// the defaults start the server.
struct Engine {
  runtime::SharedMutex<> switch_lock;
  llm::engine::EngineOptions options;
};

Engine engine_of(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return Engine{state->engine_context().switch_lock, state->engine_record()};
  return Engine{};
}

asio::awaitable<runtime::AsyncMutex<>::Guard> hold(const runtime::SharedMutex<>& lock) {
  if (!lock) co_return runtime::AsyncMutex<>::Guard{};
  co_return co_await lock->lock();
}

using llm::engine::status::EngineStage;
using llm::engine::status::EngineStatus;

asio::awaitable<EngineStatus> current_status(const BridgeRuntimeContext& context) {
  auto state = context.state.lock();
  if (!state) co_return EngineStatus::not_running();
  const auto cell = state->engine_context().engine_status;
  state.reset();
  auto guard = co_await cell->read();
  co_return *guard;
}

// Publishes a status to the window and the phones; nothing without the state or the window.
asio::awaitable<void> publish(const BridgeRuntimeContext& context, EngineStatus status) {
  auto state = context.state.lock();
  if (!state) co_return;
  const auto cells = state->engine_context();
  state.reset();
  co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, std::move(status));
}

std::string_view spawn_error_text(const runtime::process::SpawnError& error) {
  return error.kind == runtime::process::SpawnError::Kind::not_found ? "binary not found" : "spawn failed";
}

}  // namespace

asio::awaitable<std::optional<std::string>> suspend_llm_for_image(const BridgeRuntimeContext& context) {
  const auto engine = engine_of(context);
  auto switch_hold = co_await hold(engine.switch_lock);
  // Read under the slot: the path and the child it belongs to are stored together under this lock.
  auto slot = co_await context.llama_server_child->lock();
  std::optional<std::string> path;
  {
    auto running = co_await context.running_model_path->read();
    path = *running;
  }
  // Only a server we hold is stopped; a path without a child names nothing to bring back.
  if (!path || !slot->has_value() || !(*slot)->valid()) co_return std::nullopt;
  {
    std::optional<runtime::process::Child> child = std::move(*slot);
    slot->reset();
    (void)co_await child->kill_and_wait();
  }
  {
    auto running = co_await context.running_model_path->write();
    running->reset();
  }
  // Published under the locks: a switch waiting behind them publishes its own statuses after this one.
  auto stopped = EngineStatus::not_running();
  co_await publish(context, std::move(stopped));
  co_return path;
}

asio::awaitable<void> resume_llm_after_image(const BridgeRuntimeContext& context,
                                             std::optional<std::string> suspended_path) {
  if (!suspended_path) co_return;
  // The user unloaded the language model during the job: starting it again would undo that.
  if (context.llm_unloaded && context.llm_unloaded->load()) co_return;
  const fs::path path(*suspended_path);
  const bool present = co_await runtime::blocking([&] {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec && fs::exists(path, ec);
  });
  if (!present) co_return;

  const auto engine = engine_of(context);
  config::RuntimeOverrides launch;
  {
    auto live = co_await context.settings->read();
    launch = live->active_runtime_config;
  }
  const auto program =
      co_await runtime::blocking([&] { return llm::server::installer::binary_path(engine.options.installer); });

  auto switch_hold = co_await hold(engine.switch_lock);
  auto slot = co_await context.llama_server_child->lock();
  if (slot->has_value()) co_return;
  if (context.llm_unloaded && context.llm_unloaded->load()) co_return;
  auto child = co_await llm::server::spawn::spawn_serve_detached(path, program, launch, engine.options.endpoints);
  if (!child) {
    log::warn(kSwapTarget, "failed to resume llm after image generation", {{"error", spawn_error_text(child.error())}});
    co_return;
  }
  *slot = std::move(*child);
  {
    auto running = co_await context.running_model_path->write();
    *running = path.string();
  }
  // Back to what a served model showed before the job, unless someone published since the suspension.
  const auto shown = co_await current_status(context);
  if (shown == EngineStatus::not_running()) {
    auto back = EngineStatus::of(true, 100, EngineStage::ready);
    co_await publish(context, std::move(back));
  }
}

}  // namespace quorva::network::bridge::handlers::image_assets
