/*
 * Brings an unloaded engine back when an inference request needs it. The re-warm takes the switch
 * lock without waiting, claims the unloaded flag, turns the model id into a file and passes that
 * file to the swap code, which starts the server and waits for the load. The lock is held until
 * the coroutine returns, so a switch that needs it cannot replace the server halfway. Each outcome
 * after the claim goes through set_renderer_engine_status before it is returned.
 */
#include "llm/engine/rewarm.hpp"

#include "diagnostics/log.hpp"
#include "llm/engine/swap.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;

namespace {

// The re-warm answers the phones' requests: its lines stay under the target their readers filter on.
constexpr std::string_view kRewarmTarget = "quorva_desktop_lib::network::bridge::handlers::models";

asio::awaitable<std::optional<fs::path>> resolve(const EngineContext& cells, const std::string& id) {
  config::DesktopSettings settings;
  {
    // The settings are copied in their own scope so that the read guard is released before the
    // path lookup, which may take a while.
    auto live = co_await cells.settings->read();
    settings = *live;
  }
  // The lambda may capture by reference: this coroutine stays suspended, with its locals alive,
  // until the blocking work is done.
  co_return co_await runtime::blocking([&] {
    return server::sidecar::resolve_model_path(server::sidecar::ModelPlaces::of(settings), id);
  });
}

}  // namespace

asio::awaitable<void> set_renderer_engine_status(runtime::AppHandleCell window, const EngineContext& cells,
                                                 EngineStatus status) {
  if (!window) co_return;
  auto handle = window->get();
  if (!handle || !*handle) co_return;
  co_await publish_if_window(*handle, cells, std::move(status));
}

asio::awaitable<RewarmOutcome> rewarm_unloaded_for_inference(runtime::AppHandleCell window, const EngineContext& cells,
                                                             const EngineOptions& options, std::string model_id) {
  // A cheap first look that spares the lock in the usual case; the exchange under the lock
  // decides.
  if (!cells.llm_unloaded->load()) co_return RewarmOutcome::not_needed;
  auto hold = swap::try_hold(cells.switch_lock);
  if (!hold) co_return RewarmOutcome::busy;
  // One exchange: of two phones that both saw the flag, only one restarts the engine.
  if (!cells.llm_unloaded->exchange(false)) co_return RewarmOutcome::not_needed;
  log::info(kRewarmTarget, "bridge: re-warming unloaded engine for inference request",
            {{"model_id_len", model_id.size()}});

  const auto path = co_await resolve(cells, model_id);
  if (!path) {
    log::warn(kRewarmTarget, "bridge: re-warm aborted \u2014 model path unresolved", {{"model_id_len", model_id.size()}});
    co_await set_renderer_engine_status(window, cells, EngineStatus::failed("model_not_found"));
    co_return RewarmOutcome::failed;
  }
  // With keep_serving, a live server that already runs this file is kept instead of restarted.
  // With capture, a new server's standard error is collected, which await_load needs to classify
  // an early exit.
  swap::ReplaceOptions how;
  how.keep_serving = true;
  how.capture = true;
  auto started = co_await swap::replace_server(cells, options, *path, std::move(how));
  if (!started) {
    log::warn(kRewarmTarget, "bridge: re-warm spawn failed", {{"error", started.error().text()}});
    co_await set_renderer_engine_status(window, cells, EngineStatus::failed("model_load_failed"));
    co_return RewarmOutcome::failed;
  }
  {
    // Written only after the start succeeded, so a failed spawn leaves the earlier active id in
    // place. The scope ends the write guard before the long wait for the load.
    auto active = co_await cells.active_llm_model_id->write();
    *active = model_id;
  }
  co_await set_renderer_engine_status(window, cells, EngineStatus::of(false, 75, EngineStage::warming));
  const auto loaded = co_await swap::await_load(cells, options, *started, *path, "rewarm");
  if (loaded.outcome == swap::LoadOutcome::failed) {
    log::warn(kRewarmTarget, "bridge: re-warm failed \u2014 the server exited while loading",
              {{"model_id_len", model_id.size()}, {"reason", loaded.failure.code}});
    auto failed = EngineStatus::failed_with_detail(loaded.failure.code, loaded.failure.message)
                      .for_model(model_id, swap::shown_file_name(*path));
    co_await set_renderer_engine_status(window, cells, std::move(failed));
    co_return RewarmOutcome::load_failed;
  }
  if (loaded.outcome != swap::LoadOutcome::ready) {
    log::warn(kRewarmTarget, "bridge: re-warm timed out waiting for /health", {{"model_id_len", model_id.size()}});
    co_await set_renderer_engine_status(
        window, cells, EngineStatus::failed("engine_load_timeout").for_model(model_id, swap::shown_file_name(*path)));
    co_return RewarmOutcome::failed;
  }
  co_await set_renderer_engine_status(window, cells, EngineStatus::of(true, 100, EngineStage::ready));
  log::info(kRewarmTarget, "bridge: re-warm complete \u2014 engine ready", {{"model_id_len", model_id.size()}});
  co_return RewarmOutcome::engine_ready;
}

}  // namespace quorva::llm::engine
