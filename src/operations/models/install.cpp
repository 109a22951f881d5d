/*
 * Turns a complete model file into an installed one. finalize_install hands its request to
 * finalize_steps, which works out the hub, obtains a projector through fetch_found for the window
 * or fetch_named for a phone, records the install in the sidecar, and lets respawn_if_serving
 * restart a server that runs this file. The window's install may then go on to a test run. The
 * fetched projector's path travels in mmproj_path, and a projector or test failure is reported
 * inside Finalized instead of failing the install.
 */
#include "operations/models/install.hpp"

#include <variant>

#include "diagnostics/log.hpp"
#include "llm/engine.hpp"
#include "llm/engine/swap.hpp"
#include "llm/server/installer.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::models {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hub = llm::server::download;
namespace log = diagnostics::log;

namespace {

// Each door's lines stay under the target its readers filter on.
std::string_view target_of(Door door) {
  return door == Door::window ? "quorva_desktop_lib::ipc::commands::models"
                              : "quorva_desktop_lib::network::bridge::handlers::models";
}

// Copies the value out under the read guard, which is gone once this returns, so callers hold no
// cell's lock across their later awaits. The copy is a snapshot and may be out of date when it is
// used.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// The window's projector, found by the lookup, fetched with the window's reports.
asio::awaitable<Projector> fetch_found(const Finalize& request, std::optional<hub::MmprojLookup> found,
                                       const hub::HubContext& context, std::optional<fs::path>& fetched_path) {
  const auto target = target_of(request.door);
  if (!request.look_up_projector) {
    log::info(target, "user opted out of mmproj fetch at install time", {{"install_id", request.install_id}});
    co_return Projector::not_asked;
  }
  // Empty both when the repository has no projector and when the lookup failed; the two are not
  // told apart here.
  if (!found) {
    log::info(target, "no mmproj sibling \u2014 text-only install", {{"install_id", request.install_id}});
    co_return Projector::none;
  }
  const auto outcome = co_await hub::fetch_mmproj(request.model_ref, std::move(*found), request.hooks.started,
                                                  request.hooks.progress, context);
  if (const auto* fetched = std::get_if<hub::Fetched>(&outcome)) {
    log::info(target, "mmproj companion installed alongside GGUF", {{"install_id", request.install_id}});
    fetched_path = fetched->path;
    co_return Projector::fetched;
  }
  if (std::holds_alternative<hub::Failed>(outcome)) co_return Projector::failed;
  log::info(target, "no mmproj sibling \u2014 text-only install", {{"install_id", request.install_id}});
  co_return Projector::none;
}

// No lookup happens here: the reference the phone gave is downloaded directly, and an error
// becomes Projector::failed so the model still installs. fetched_path is set on success alone.
asio::awaitable<Projector> fetch_named(const Finalize& request, const hub::HubContext& context,
                                       std::optional<fs::path>& fetched_path) {
  if (!request.projector_ref) co_return Projector::not_asked;
  std::string mmproj_ref = *request.projector_ref;
  std::optional<std::string> model_ref = request.model_ref;
  auto fetched = co_await hub::download_mmproj(std::move(mmproj_ref), context, std::move(model_ref));
  if (fetched) {
    fetched_path = *fetched;
    co_return Projector::fetched;
  }
  log::warn(target_of(request.door), "bridge: mmproj download failed (soft failure \u2014 main GGUF installed)",
            {{"error", fetched.error().text()}});
  co_return Projector::failed;
}

}  // namespace

asio::awaitable<hub::HubContext> hub_of(const InstallContext& context) {
  const auto settings = co_await read_copy(context.settings);
  co_return hub::HubContext::of(settings, context.hub);
}

asio::awaitable<void> respawn_if_serving(const InstallContext& context, fs::path model_path, Door door) {
  const auto target = target_of(door);
  const auto running = co_await read_copy(context.engine.running_model_path);
  if (!running || !llm::server::sidecar::same_path(fs::path(*running), model_path)) co_return;
  log::info(target, "respawning active llama-server to pick up updated sidecar (mmproj)");
  using llm::engine::swap::RespawnOutcome;
  // The path compared above was a snapshot, so the server may have stopped or changed by now, and
  // not_serving is still a possible answer. The outcome is logged and not returned, so a failed
  // restart does not fail the install.
  const auto outcome = co_await llm::engine::swap::respawn_if_serving(context.engine, context.engine_options, model_path);
  switch (outcome) {
    case RespawnOutcome::not_serving:
    case RespawnOutcome::cancelled: break;
    case RespawnOutcome::ready: log::info(target, "respawn complete; engine ready"); break;
    case RespawnOutcome::timed_out: log::warn(target, "respawn engine load timed out"); break;
    case RespawnOutcome::spawn_failed:
      log::warn(target, "respawn failed; leaving server slot empty until next activate",
                {{"error", "llama-server did not start"}});
      break;
  }
}

namespace {

// Both errors are returned before anything is fetched or written. The request is taken by value
// because the coroutine, and the lambdas that refer to it from the blocking pool, use it across
// suspensions.
asio::awaitable<std::expected<Finalized, FinalizeError>> finalize_steps(const InstallContext& context,
                                                                        Finalize request) {
  const auto target = target_of(request.door);
  const bool window = request.door == Door::window;
  if (window) log::info(target, "smoke-testing downloaded model", {{"install_id", request.install_id}});
  if (request.target.empty()) co_return std::unexpected(FinalizeError::no_target);
  if (!window) {
    const bool present = co_await runtime::blocking([&] {
      std::error_code ec;
      // With an error_code the check answers false on a file-system error instead of throwing, so
      // such a path also ends as file_missing.
      return fs::is_regular_file(request.target, ec);
    });
    if (!present) co_return std::unexpected(FinalizeError::file_missing);
  }
  std::optional<hub::HubContext> hub_context = request.hub;
  if (!hub_context) hub_context = co_await hub_of(context);
  // The projector comes from the hub: with the hub switched off the model is installed text-only.
  const bool hub_on = (co_await read_copy(context.settings)).hf_api_enabled;
  if (!hub_on && (request.look_up_projector || request.projector_ref))
    log::info(target, "model hub switched off; no projector fetched", {{"install_id", request.install_id}});

  // The lookup may take its whole time-out and decides nothing about files: before the projector lock.
  std::optional<hub::MmprojLookup> found;
  if (window && request.look_up_projector && hub_on) {
    auto looked = co_await hub::lookup_mmproj(request.model_ref, *hub_context);
    if (auto* lookup = std::get_if<hub::MmprojLookup>(&looked)) found = std::move(*lookup);
  }

  Finalized out;
  // Set on a successful fetch alone. While it is empty the restart below is skipped, since a
  // running server would have no new projector to load.
  std::optional<fs::path> mmproj_path;
  // From fetching the projector on, no deletion may take the projector away.
  auto projector_lock = co_await llm::server::sidecar::mmproj_lifecycle_lock::LOCK().lock();
  if (!hub_on)
    out.projector = Projector::not_asked;
  else if (window)
    out.projector = co_await fetch_found(request, std::move(found), *hub_context, mmproj_path);
  else
    out.projector = co_await fetch_named(request, *hub_context, mmproj_path);
  // Called for not_asked too, but tested first: calling an empty std::function throws, and a phone
  // has no hooks.
  if (request.hooks.done) request.hooks.done(out.projector);
  // Runs with or without a projector, and has to finish before the restart, because the server
  // finds its projector through the sidecar.
  co_await runtime::blocking([&] { hub::record_install_metadata(request.model_ref, request.target, mmproj_path); });

  // Both doors: a server already serving this file loads the projector the sidecar now names.
  if (mmproj_path) co_await respawn_if_serving(context, request.target, request.door);
  if (!window) {
    log::info(target, "bridge install finalised (smoke_test skipped)", {{"install_id", request.install_id}});
    co_return out;
  }

  // From here to the end of the test run no server is started or replaced by anyone else.
  std::optional<llm::engine::swap::Hold> switch_hold;
  if (context.engine.switch_lock) switch_hold = co_await context.engine.switch_lock->lock();
  // Read once the hold is taken: read earlier, a model could become active between this check and
  // the test run, and the test server would start beside it.
  const auto active = co_await read_copy(context.engine.active_llm_model_id);
  if (active) {
    log::info(target, "skipping smoke test (another model is active)", {{"install_id", request.install_id}});
    co_return out;
  }
  const auto& options = context.engine_options;
  const auto program =
      co_await runtime::blocking([&] { return llm::server::installer::binary_path(options.installer); });
  auto smoke = co_await llm::server::spawn::smoke_test(request.target, program, options.endpoints);
  if (smoke) {
    log::info(target, "smoke test passed", {{"install_id", request.install_id}});
    out.test_run = TestRun::passed;
    co_return out;
  }
  // A failed test run is still a finished install: the caller learns of it from test_run and
  // test_error, not from a FinalizeError.
  out.test_run = TestRun::failed;
  out.test_error = std::move(smoke.error());
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<Finalized, FinalizeError>> finalize_install(const InstallContext& context,
                                                                          Finalize request) {
  // A value here means the steps ran through, a failed test run included, so the watcher is woken
  // for that too. By then finalize_steps has ended and its lock guards are gone.
  auto done = co_await finalize_steps(context, std::move(request));
  // A new model in the list, from either door: an engine that waits for one looks now, not at the model-list
  // watcher's next scan.
  if (done) llm::engine::wake_watcher(context.engine.watcher_wake);
  co_return done;
}

}  // namespace quorva::operations::models
