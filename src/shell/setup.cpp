/*
 * Builds the list of background services and runs the start-up steps around it.
 * LaterServices::available supplies the real hooks, SetupServices::standard wraps them as
 * starters, and run_setup calls those in a fixed order once the application handle and the
 * resource directory are dealt with. Long work is spawned on the run time or posted to the
 * blocking pool, so start-up does not wait for it. The tasks share AppState and copy settings out
 * of its read guards before slow work. The two sidecar backfills are tied by a flag that makes the
 * second wait for the first.
 */
#include "shell/setup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>

#include "config/settings.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/weight_install.hpp"
#include "image/ip_adapter.hpp"
#include "image/lora_meta.hpp"
#include "image/photomaker.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/sidecar.hpp"
#include "ipc/commands/models/restore.hpp"
#include "llm/engine.hpp"
#include "llm/events.hpp"
#include "llm/hardware/host_metrics.hpp"
#include "llm/model_info.hpp"
#include "llm/server/scan.hpp"
#include "llm/vram_heartbeat.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_service.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pulse.hpp"
#include "runtime/system_metrics.hpp"
#include "storage/json.hpp"

namespace quorva::shell {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib";

// Returns a copy, and the read guard goes away with this coroutine, so callers can do long lookups
// without holding up a settings writer.
asio::awaitable<config::DesktopSettings> live_settings(std::shared_ptr<state::AppState> state) {
  auto live = co_await state->settings->read();
  co_return *live;
}

// The catalog the state was booted with (a test's stand-in), the settings' switch and search key.
image::sidecar::CatalogLookup catalog_lookup(const state::AppState& state, const config::DesktopSettings& settings) {
  image::sidecar::CatalogLookup lookup{settings.civitai_api_enabled, state.civitai_endpoints};
  // An absent or empty key leaves the search key of the booted endpoints in place.
  if (settings.civitai_search_key && !settings.civitai_search_key->empty())
    lookup.endpoints.search_key = *settings.civitai_search_key;
  return lookup;
}

// Coroutines of their own (not lambdas): the service slots that start them do not outlive the set-up.
asio::awaitable<void> civitai_backfill_task(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<runtime::SetOnce<bool>> done) {
  const auto settings = co_await live_settings(state);
  try {
    co_await image::sidecar::backfill_missing_civitai_sidecars(settings.download_paths,
                                                               catalog_lookup(*state, settings));
  } catch (...) {
    // The LoRA backfill waits for this flag, so a failed catalog pass must set it too, or that
    // task would go on waiting. Rethrowing still hands the failure to whoever spawned the
    // coroutine.
    done->set(true);
    throw;
  }
  done->set(true);
}

asio::awaitable<void> lora_backfill_task(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<runtime::SetOnce<bool>> catalog_done) {
  // Waits before reading the settings, so download paths or a switch changed during the catalog
  // pass are taken into account.
  co_await catalog_done->wait();
  const auto settings = co_await live_settings(state);
  co_await image::lora_meta::backfill_missing_lora_sidecars(settings.download_paths, catalog_lookup(*state, settings));
}

// The weight installs fetch several GB from the hub: the hub switch keeps them from starting.
asio::awaitable<void> kick_installs_task(std::shared_ptr<state::AppState> state, runtime::IoRuntime* runtime,
                                         WeightKicks kicks, std::string not_started) {
  // The switch is read once, when the task runs: turning it on afterwards starts nothing until
  // kick_weight_installs is called again.
  const auto settings = co_await live_settings(state);
  if (!settings.hf_api_enabled) {
    log::info(kTarget, not_started);
    co_return;
  }
  auto image = state->image_context;
  if (kicks.photomaker) kicks.photomaker(runtime, image);
  if (kicks.ip_adapter) kicks.ip_adapter(runtime, std::move(image));
}
}  // namespace

WeightKicks production_weight_kicks() {
  WeightKicks kicks;
  kicks.photomaker = [](runtime::IoRuntime* rt, std::shared_ptr<image::ImageContext> image) {
    // Without sources no install is started. They are worked out before image is moved into the
    // call, since the endpoints are read through it.
    if (auto sources = image::weight_install::sources_of(image->endpoints))
      image::photomaker::maybe_kick_background_install(rt, std::move(image), std::move(*sources));
  };
  kicks.ip_adapter = [](runtime::IoRuntime* rt, std::shared_ptr<image::ImageContext> image) {
    if (auto sources = image::weight_install::sources_of(image->endpoints))
      image::ip_adapter::maybe_kick_background_install(rt, std::move(image), std::move(*sources));
  };
  return kicks;
}

void kick_weight_installs(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state, WeightKicks kicks,
                          std::string_view occasion) {
  // The message is built now, so occasion need not outlive this call, while runtime is passed as a
  // pointer and must outlive the task. With "start-up" the line reads "start-up weight installs
  // not started: hf_api_enabled is off".
  runtime.spawn(kick_installs_task(std::move(state), &runtime, std::move(kicks),
                                   std::string(occasion) + " weight installs not started: hf_api_enabled is off"));
}

// Fills the hooks with the real implementations. warm_active_image is not set here:
// warm_through_state makes a hook for it, bound to an existing state.
LaterServices LaterServices::available() {
  LaterServices later;
  later.spawn_engine_watcher = [](SetupContext& c) {
    auto context = c.state->engine_context();
    // The App gets its own copy of the context, made before the original is moved into the
    // watcher.
    llm::engine::App app{c.app, std::make_shared<const llm::engine::EngineContext>(context)};
    llm::engine::spawn_watcher(c.runtime, std::move(app), std::move(context), c.state->engine_options);
  };
  later.dedupe_paired_devices = [](storage::SecretStore& store) {
    const auto result = network::bridge::handlers::pairing::peer_store::dedupe_paired_devices(store);
    return DedupeCounts{result.kept, result.collapsed};
  };
  later.restore_paused_downloads = ipc::commands::models::restore::restore_paused_downloads_on_boot;
  later.install_bridge_status_publisher = [](network::BridgeService& bridge, network::BridgeStatusPublisher publisher) {
    bridge.install_status_publisher(std::move(publisher));
  };
  later.start_bridge = [](network::BridgeService& bridge, std::optional<std::string> bind_address,
                          std::string public_key_b64,
                          network::BridgeRuntimeContext context) -> asio::awaitable<std::expected<void, std::string>> {
    // A failed start has already set the bridge's state, which the installed publisher shows the page.
    auto started = co_await bridge.start(std::move(context), std::move(bind_address), std::move(public_key_b64));
    if (!started) co_return std::unexpected(started.error().display());
    co_return std::expected<void, std::string>{};
  };
  auto kicks = production_weight_kicks();
  later.kick_photomaker_install = std::move(kicks.photomaker);
  later.kick_ip_adapter_install = std::move(kicks.ip_adapter);
  // The LoRA backfill starts once the catalog backfill has ended, so one file is looked up at a time.
  auto catalog_done = std::make_shared<runtime::SetOnce<bool>>();
  // The flag is local to one call of available, and these two hooks are its only holders. They
  // must be used as a pair: the LoRA task started without the catalog task would never get past
  // its wait.
  later.backfill_civitai_sidecars = [catalog_done](std::shared_ptr<state::AppState> state) {
    return civitai_backfill_task(std::move(state), catalog_done);
  };
  later.backfill_lora_sidecars = [catalog_done](std::shared_ptr<state::AppState> state) {
    return lora_backfill_task(std::move(state), catalog_done);
  };
  return later;
}

bool native_titlebar_requested(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  // Valid text other than an empty string or "0" counts as a request: "1" and even "false" give
  // true, while an unset variable or malformed UTF-8 gives false.
  if (!storage::json::is_valid_utf8(text)) return false;
  return !text.empty() && text != "0";
}

asio::awaitable<void> auto_warm_task(std::shared_ptr<runtime::AppHandle> app,
                                     runtime::SharedRw<std::optional<std::string>> running_model_path,
                                     runtime::PeerBroadcast peers, decltype(LaterServices::warm_active_image) warm) {
  // The load runs on the blocking pool so that it does not hold a worker of the run time. Unlike
  // the other tasks here, this one loads the settings instead of copying the live ones from the
  // state.
  const auto settings = co_await runtime::blocking([] { return config::load(); });
  if (!settings.active_image_model_id) co_return;
  log::info("image", "boot: auto-warming persisted active image model");
  std::optional<std::string> running;
  {
    // The scope ends the read guard before the warm, so a writer of the path need not wait for the
    // warm to finish.
    auto path = co_await running_model_path->read();
    running = *path;
  }
  if (warm) co_await warm(std::move(app), std::move(peers), *settings.active_image_model_id, std::move(running));
}

namespace {
asio::awaitable<void> warm_on_state(std::weak_ptr<state::AppState> weak, std::shared_ptr<runtime::AppHandle> app,
                                    runtime::PeerBroadcast peers, std::string model_id,
                                    std::optional<std::string> running_model_path) {
  // The locked pointer keeps the state alive until the warm ends. If the state is already gone,
  // the task just finishes.
  auto state = weak.lock();
  if (!state) co_return;
  // Sampled before the warm begins and passed along with it, so the warm carries the value as it
  // was at the request.
  const auto epoch = state->image_context->server.activation_epoch.load();
  network::ImageWarm warm{std::move(model_id), std::move(running_model_path), std::move(peers), std::move(app),
                          epoch};
  co_await state->warm_active_image(std::move(warm));
}
}  // namespace

decltype(LaterServices::warm_active_image) warm_through_state(std::weak_ptr<state::AppState> state) {
  // The hook holds the state weakly, so storing it, even inside the state, does not keep the state
  // alive.
  return [state = std::move(state)](std::shared_ptr<runtime::AppHandle> app, runtime::PeerBroadcast peers,
                                    std::string model_id, std::optional<std::string> running_model_path) {
    return warm_on_state(state, std::move(app), std::move(peers), std::move(model_id), std::move(running_model_path));
  };
}

void dedupe_job(storage::SecretStore& store, std::mutex& paired_devices_lock,
                const decltype(LaterServices::dedupe_paired_devices)& dedupe) {
  if (!dedupe) return;
  DedupeCounts counts;
  {
    // Held for the whole pass, so other code that takes this lock cannot change the paired devices
    // halfway through; the logging below happens after its release.
    std::lock_guard lock(paired_devices_lock);
    counts = dedupe(store);
  }
  if (counts.collapsed != 0) {
    log::info(kTarget, "B-10: deduped paired_devices at boot",
              {{"kept", counts.kept}, {"collapsed", counts.collapsed}});
  }
}

network::BridgeStatusPublisher make_bridge_status_publisher(std::shared_ptr<runtime::AppHandle> app,
                                                            std::shared_ptr<network::BridgeLastEmitted> emitted) {
  return [app = std::move(app), emitted = std::move(emitted)](network::ConnectionState connection,
                                                              std::vector<network::PeerDescriptor> peers) {
    const auto payload = network::BridgeStatusChangedPayload::from(connection, std::move(peers));
    // The last payload lives in an object shared with the state, not in this closure, so the
    // comparison still works if a new publisher is installed.
    runtime::emit_if_changed(*app, emitted->bridge_status, network::events::kBridgeStatusChanged, payload);
  };
}

asio::awaitable<void> bridge_auto_start_task(std::shared_ptr<state::AppState> state,
                                             decltype(LaterServices::start_bridge) start) {
  config::DesktopSettings settings;
  {
    auto live = co_await state->settings->read();
    settings = *live;
  }
  // The settings guard is released by now, so starting the bridge does not hold up a settings
  // change. Switched off, or without a start hook, the task ends without a log line.
  if (!settings.bridge_auto_start || !start) co_return;
  std::string public_key = crypto::base64::encode(state->static_keypair->public_key);
  std::optional<std::string> bind;
  // An empty address counts as none, so start gets no address and not an empty one to bind to.
  if (settings.bridge_bind_address && !settings.bridge_bind_address->empty()) bind = settings.bridge_bind_address;
  auto started = co_await start(*state->bridge, std::move(bind), std::move(public_key),
                                state->bridge_runtime_context());
  // Start-up did not wait for this task, so a failure is only logged and the application runs on.
  if (started) {
    log::info(kTarget, "bridge auto-started at app launch");
  } else {
    log::warn(kTarget, "bridge auto-start failed", {{"error", started.error()}});
  }
}

asio::awaitable<void> model_list_watcher_task(std::shared_ptr<runtime::AppHandle> app,
                                              std::shared_ptr<state::AppState> state,
                                              std::chrono::milliseconds period) {
  // Starts empty, so the first scan that finds models is sent, while a start without models sends
  // nothing until one appears.
  std::vector<llm::ModelInfo> last_emitted;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so the first scan runs one period after the start. The period is
    // counted anew after each pass, so a slow scan delays the next one instead of overlapping it.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // Id and folders are copied under separate short guards, so neither is locked during the scan.
    // The scan's lambda refers to these locals, which stay valid because the coroutine is
    // suspended until it ends.
    std::optional<std::string> active_id;
    {
      auto id = co_await state->active_llm_model_id->read();
      active_id = *id;
    }
    std::vector<std::filesystem::path> dirs;
    {
      auto settings = co_await state->settings->read();
      dirs = settings->model_dirs;
    }
    // The scan reads directories and model headers: it must not hold a worker of the run time.
    auto models = co_await runtime::blocking([&] { return llm::server::scan::scan_models_dirs(dirs, active_id); });
    // An unchanged list neither wakes the engine watcher nor reaches the page.
    if (models == last_emitted) continue;
    // A model added, mended or removed may be what an engine that waits for a change needs.
    llm::engine::wake_watcher(state->engine_watcher_wake);
    storage::json::Writer w;
    w.begin_array();
    for (const auto& m : models) m.write(w);
    w.end_array();
    (void)app->emit(llm::events::kModelListChanged, w.take());
    // Kept even when the emit failed, so an unchanged list is not sent again.
    last_emitted = std::move(models);
  }
}

// Wraps each hook in a starter that takes the set-up context. A missing hook leaves its starter
// empty, which run_setup skips; the publisher's starter checks its hook when called instead.
// Starters copy their hooks, as the parameter is gone by the time they run.
SetupServices SetupServices::standard(LaterServices later) {
  SetupServices s;
  if (later.warm_active_image) {
    s.auto_warm_image = [warm = later.warm_active_image](SetupContext& c) {
      c.runtime.spawn(auto_warm_task(c.app, c.state->running_model_path, c.state->peer_broadcast, warm));
    };
  }
  if (later.dedupe_paired_devices) {
    s.dedupe_paired_devices = [dedupe = later.dedupe_paired_devices](SetupContext& c) {
      // Posted, not awaited, so later services may start before the pass is over:
      // paired_devices_lock, not the start order, guards the devices. Capturing the state keeps
      // the store and the lock alive for the job.
      asio::post(runtime::blocking_pool(), [state = c.state, dedupe] {
        dedupe_job(*state->secret_store, *state->paired_devices_lock, dedupe);
      });
    };
  }
  if (later.restore_paused_downloads) {
    s.restore_paused_downloads = [restore = later.restore_paused_downloads](SetupContext& c) {
      c.runtime.spawn(restore(c.app, c.state, c.options.llm_endpoints));
    };
  }
  // One hook is enough: the other may stay empty because kick_installs_task tests each before
  // calling it.
  if (later.kick_photomaker_install || later.kick_ip_adapter_install) {
    s.kick_background_installs = [photomaker = later.kick_photomaker_install,
                                  ip_adapter = later.kick_ip_adapter_install](SetupContext& c) {
      // The kicks start their installs on the run time they are called from.
      kick_weight_installs(c.runtime, c.state, {photomaker, ip_adapter}, "start-up");
    };
  }
  if (later.spawn_engine_watcher) s.engine_watcher = later.spawn_engine_watcher;
  s.vram_heartbeat = [](SetupContext& c) {
    llm::vram_heartbeat::Options options;
    options.endpoints = c.options.llm_endpoints;
    llm::vram_heartbeat::spawn_heartbeat(c.runtime, c.app, c.state->peer_broadcast, options);
  };
  // run_setup calls this before bridge_auto_start, so the publisher is in place when the automatic
  // start changes the bridge's state.
  s.bridge_status_publisher = [install = later.install_bridge_status_publisher](SetupContext& c) {
    if (!install) return;
    install(*c.state->bridge, make_bridge_status_publisher(c.app, c.state->bridge_last_emitted));
  };
  s.host_metrics = [](SetupContext& c) {
    runtime::system_metrics::spawn(c.runtime, c.app, c.state->runtime_pulse,
                                   llm::hardware::host_metrics_probe(c.options.llm_endpoints));
  };
  if (later.start_bridge) {
    s.bridge_auto_start = [start = later.start_bridge](SetupContext& c) {
      c.runtime.spawn(bridge_auto_start_task(c.state, start));
    };
  }
  if (later.backfill_civitai_sidecars) {
    s.civitai_sidecar_backfill = [backfill = later.backfill_civitai_sidecars](SetupContext& c) {
      c.runtime.spawn(backfill(c.state));
    };
  }
  if (later.backfill_lora_sidecars) {
    s.lora_sidecar_backfill = [backfill = later.backfill_lora_sidecars](SetupContext& c) {
      c.runtime.spawn(backfill(c.state));
    };
  }
  s.model_list_watcher = [](SetupContext& c) {
    c.runtime.spawn(model_list_watcher_task(c.app, c.state, c.options.model_list_period));
  };
  return s;
}

// Runs the steps on the calling thread. Only a failed tray creation returns an error, and by then
// the services have been started; a failure in the title bar or resource directory step is logged
// and the start goes on. The handle and the directory come before the services so that these find
// them in the state.
std::expected<void, std::string> run_setup(SetupHost& host, SetupContext& context, const SetupServices& services) {
  // 1. Native title bar.
  if (native_titlebar_requested(std::getenv("QUORVA_NATIVE_TITLEBAR"))) {
    auto done = host.enable_native_decorations();
    if (!done) {
      log::warn(kTarget, "QUORVA_NATIVE_TITLEBAR set but set_decorations(true) failed: " + done.error());
    } else if (*done == SetupHost::Decorations::enabled) {
      log::info(kTarget, "QUORVA_NATIVE_TITLEBAR active: native decorations re-enabled");
    }
  }

  // 2-3. The application handle, stored once.
  if (!context.state->app_handle->set(context.app)) log::warn(kTarget, "app handle was already populated");

  // 4. Resource directory.
  if (auto dir = host.resource_dir()) {
    context.state->image_context->resource_dir.set(std::move(*dir));
  } else {
    log::warn(kTarget, "failed to resolve the resource directory", {{"reason", dir.error()}});
  }

  // 5. Background services, in order; each returns once started.
  const ServiceStarter* order[] = {
      &services.auto_warm_image,         &services.dedupe_paired_devices, &services.restore_paused_downloads,
      &services.kick_background_installs, &services.engine_watcher,        &services.vram_heartbeat,
      &services.bridge_status_publisher, &services.host_metrics,          &services.bridge_auto_start,
      &services.civitai_sidecar_backfill, &services.lora_sidecar_backfill, &services.model_list_watcher,
  };
  for (const ServiceStarter* start : order) {
    // An empty starter is a service left out, not an error. The calls run one after another, so a
    // starter that blocked would hold up the tray.
    if (*start) (*start)(context);
  }

  // 6. Tray, last.
  auto tray = host.create_tray(TraySpec{});
  // The result has two layers: an error ends the set-up, while a false value means there is no
  // tray and the application runs on without one.
  if (!tray) return std::unexpected("tray: " + tray.error());
  if (!*tray) log::warn(kTarget, "no system tray: closing the window quits the application");
  return {};
}

}  // namespace quorva::shell
