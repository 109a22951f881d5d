#pragma once
// The set-up hook: what turns the built application into a working one, once, on the main thread when the
// shell's loop is ready. In a fixed order it applies the native-title-bar override, stores the application
// handle, records the resource directory, starts the background services (each detached; nothing waits for
// them) and builds the tray. The GTK bits sit behind SetupHost; each background service is a named starter,
// and the services of subsystems not built yet are empty hooks that start nothing.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/endpoints.hpp"
#include "network/bridge_status_events.hpp"
#include "network/connection_state.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/set_once.hpp"
#include "state/app_state.hpp"

namespace quorva::shell {

struct TrayItem {
  std::string_view id;
  std::string_view text;
};

// The tray icon as the set-up asks for it: its id, tooltip and the three menu items in this order. The icon
// image is the window's default icon. The menu must not open on a left click (on_tray_icon_click gets it)
// where the tray library allows that.
struct TraySpec {
  std::string_view icon_id = "quorva-tray";
  std::string_view tooltip = "Quorva Desktop";
  std::array<TrayItem, 3> items{{{"tray:show", "Show Quorva"},
                                 {"tray:pair_another_device", "Pair another device"},
                                 {"tray:quit", "Quit"}}};
  bool menu_on_left_click = false;
};

// What the set-up needs of the GTK layer.
class SetupHost {
 public:
  virtual ~SetupHost() = default;

  enum class Decorations { enabled, no_window };
  // Turns on the native title bar of window "main"; no_window when there is no such window.
  virtual std::expected<Decorations, std::string> enable_native_decorations() = 0;

  // The application's resource directory.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

  // Builds the tray icon and its menu, whose handlers call on_tray_menu / on_tray_icon_click. false: no tray
  // library or no tray host, so the application runs without a tray. An error is fatal to the start.
  virtual std::expected<bool, std::string> create_tray(const TraySpec& spec) = 0;
};

struct SetupOptions {
  llm::Endpoints llm_endpoints;                         // GPU tools of the VRAM heartbeat and host metrics
  std::chrono::milliseconds model_list_period{10'000};  // pause before each model-list scan
};

struct SetupContext {
  runtime::IoRuntime& runtime;  // the core's async run time
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<runtime::AppHandle> app;
  SetupOptions options;
};

// Starts one background service and returns at once.
using ServiceStarter = std::function<void(SetupContext&)>;

struct DedupeCounts {
  std::uint64_t kept = 0;
  std::uint64_t collapsed = 0;
};

// Operations of later subsystems that the services call. Empty until the subsystem exists; a service whose
// operation is empty starts nothing.
struct LaterServices {
  std::function<boost::asio::awaitable<void>(std::shared_ptr<runtime::AppHandle>, runtime::PeerBroadcast,
                                             std::string model_id, std::optional<std::string> running_model_path)>
      warm_active_image;
  std::function<DedupeCounts(storage::SecretStore&)> dedupe_paired_devices;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<runtime::AppHandle>, std::shared_ptr<state::AppState>,
                                             llm::Endpoints)>
      restore_paused_downloads;
  // Called on a worker of the run time they are given, where they start their install task; the state's
  // image context holds the installs' states.
  std::function<void(runtime::IoRuntime*, std::shared_ptr<image::ImageContext>)> kick_photomaker_install;
  std::function<void(runtime::IoRuntime*, std::shared_ptr<image::ImageContext>)> kick_ip_adapter_install;
  std::function<void(SetupContext&)> spawn_engine_watcher;
  std::function<void(network::BridgeService&, network::BridgeStatusPublisher)> install_bridge_status_publisher;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      network::BridgeService&, std::optional<std::string> bind_address, std::string public_key_b64,
      network::BridgeRuntimeContext)>
      start_bridge;
  // Read the live settings of the state they are given.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<state::AppState>)> backfill_civitai_sidecars;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<state::AppState>)> backfill_lora_sidecars;

  // What the program has of these today.
  static LaterServices available();
};

// The twelve services in their start order.
struct SetupServices {
  ServiceStarter auto_warm_image;
  ServiceStarter dedupe_paired_devices;
  ServiceStarter restore_paused_downloads;
  ServiceStarter kick_background_installs;
  ServiceStarter engine_watcher;
  ServiceStarter vram_heartbeat;
  ServiceStarter bridge_status_publisher;
  ServiceStarter host_metrics;
  ServiceStarter bridge_auto_start;
  ServiceStarter civitai_sidecar_backfill;
  ServiceStarter lora_sidecar_backfill;
  ServiceStarter model_list_watcher;

  // The production services over `later`.
  static SetupServices standard(LaterServices later = LaterServices::available());
};

// The set-up hook. Only a tray that fails to build (other than being unavailable) is an error.
std::expected<void, std::string> run_setup(SetupHost& host, SetupContext& context, const SetupServices& services);

// "QUORVA_NATIVE_TITLEBAR" asks for native decorations: set, valid UTF-8, not empty and not exactly "0".
bool native_titlebar_requested(const char* value);

// Bodies of the services built here, for the starters and for tests.

// The PhotoMaker and IP-Adapter weight kicks, each called on a worker of the run time it is given.
struct WeightKicks {
  std::function<void(runtime::IoRuntime*, std::shared_ptr<image::ImageContext>)> photomaker;
  std::function<void(runtime::IoRuntime*, std::shared_ptr<image::ImageContext>)> ip_adapter;
};

// The program's kicks: the image side's installers from its hub, when it names one.
WeightKicks production_weight_kicks();

// Runs the kicks on `runtime` unless the live settings switch the hub off; then the log says so once, as
// "<occasion> weight installs not started: hf_api_enabled is off". Returns at once.
void kick_weight_installs(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state, WeightKicks kicks,
                          std::string_view occasion);

// Warms the image model that was active when the application last ran (settings file, not the live copy).
boost::asio::awaitable<void> auto_warm_task(std::shared_ptr<runtime::AppHandle> app,
                                            runtime::SharedRw<std::optional<std::string>> running_model_path,
                                            runtime::PeerBroadcast peers,
                                            decltype(LaterServices::warm_active_image) warm);

// The program's start-up warm: the application state's image warm, the routine a phone's activation runs
// (a teardown after the call keeps it from loading anything). Nothing once the state is gone.
decltype(LaterServices::warm_active_image) warm_through_state(std::weak_ptr<state::AppState> state);

// Collapses duplicate paired-device rows, holding the paired-devices lock like every other writer of the
// list. Blocking: runs on the blocking pool.
void dedupe_job(storage::SecretStore& store, std::mutex& paired_devices_lock,
                const decltype(LaterServices::dedupe_paired_devices)& dedupe);

// Sends "bridge_status:changed" when the bridge's state or peers differ from what the page saw last.
network::BridgeStatusPublisher make_bridge_status_publisher(std::shared_ptr<runtime::AppHandle> app,
                                                            std::shared_ptr<network::BridgeLastEmitted> emitted);

// Starts the bridge when the live settings ask for it; one attempt, logged either way.
boost::asio::awaitable<void> bridge_auto_start_task(std::shared_ptr<state::AppState> state,
                                                    decltype(LaterServices::start_bridge) start);

// Every `period`, rescans the model directories on the blocking pool and sends "model_list_changed" when the
// list differs from the one sent last. Never ends.
boost::asio::awaitable<void> model_list_watcher_task(std::shared_ptr<runtime::AppHandle> app,
                                                     std::shared_ptr<state::AppState> state,
                                                     std::chrono::milliseconds period);

}  // namespace quorva::shell
