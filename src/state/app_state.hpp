#pragma once
// The one shared application state: independent cells, each with its own lock or atomic, so unrelated
// work never contends on one big lock. Built once by boot and kept for the life of the process.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "ipc/types.hpp"
#include "downloads/queue.hpp"
#include "civitai/endpoints.hpp"
#include "image/endpoints.hpp"
#include "llm/engine.hpp"
#include "llm/engine/status.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/supervisor.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/bridge_status_events.hpp"
#include "operations/models/activation.hpp"
#include "operations/models/install.hpp"
#include "runtime/cells.hpp"
#include "state/cells.hpp"
#include "state/hardware_choice.hpp"

namespace quorva::network {
class BridgeService;
}

namespace quorva::state {

struct BootOptions {
  llm::server::supervisor::LlamaServerEndpoint llm_endpoint{};
  // The engine record (port, install places, time-outs, hardware tools). The backend's port follows it
  // unless llm_endpoint names another one.
  llm::engine::EngineOptions engine{};
  // The image side's outside places; boot makes the image context with them.
  image::Endpoints image{};
  // The catalog's places, for the phones' catalog requests and installs.
  civitai::Endpoints civitai{};
  // Where the phones' image work runs its detached clean-ups (the program's core run time).
  runtime::IoRuntime* runtime = nullptr;
  // The model hub's origins, for the phones' model installs (the window's commands get theirs in their
  // services; the program passes the same to both).
  llm::Endpoints hub{};
};

// The shared state: the groups of cells (state/cells.hpp), the live settings that every group reads, and the
// core run time.
struct AppState final : EngineCells,
                        PairingCells,
                        ImageCells,
                        DownloadCells,
                        WindowCells,
                        network::StateHandle {
  runtime::SharedRw<config::DesktopSettings> settings;
  runtime::IoRuntime* runtime = nullptr;

  // Builds the state from "settings.json" and the secret store (wrapped here in the chunking store). Runs
  // synchronously on the calling thread and starts nothing. Never fails short of a fatal start-up error.
  static std::shared_ptr<AppState> boot(std::shared_ptr<storage::SecretStore> secret_backend,
                                        BootOptions options = {});

  // Shares 26 cells with the bridge; never waits on a lock.
  network::BridgeRuntimeContext bridge_runtime_context() const;

  // Shares the engine's cells with it, and its push of the director status; never waits on a lock.
  llm::engine::EngineContext engine_context() const override;
  const llm::engine::EngineOptions& engine_record() const override { return engine_options; }
  boost::asio::awaitable<std::expected<void, std::string>> change_settings(
      std::function<void(config::DesktopSettings&)> change) override;
  network::ImageServices image_services() const override;
  boost::asio::awaitable<void> warm_active_image(network::ImageWarm warm) override;

  // Image assets: hub installs and deletes, the runner, the PhotoMaker weights. Both doors' context.
  operations::image_assets::Context image_assets_context() const override;
  // Catalog and Flux companions: one context per area for both doors.
  downloads::types::JobEventCallback image_row_events(bool is_lora, std::string install_id,
                                                       std::optional<std::string> queue_id,
                                                       std::optional<std::string> name) const override;
  downloads::types::JobEventCallback phone_model_row(operations::models::PhoneRow row,
                                                      boost::asio::any_io_executor executor) const override;
  operations::catalog::Context catalog_context() const override;
  operations::flux_companions::Context flux_companions_context() const override;
  // Image settings: the context of their operations, for the window's commands and the phones' routes.
  operations::image_settings::Context image_settings_context() const override;
  // ---- language-model operations ----
  operations::models::InstallContext models_install_context() const override;
  operations::models::ModelsContext models_context() const override;

  // The shell's handle once the set-up hook stored it.
  std::shared_ptr<runtime::AppHandle> app() const;

 private:
  std::weak_ptr<AppState> self_;

  explicit AppState(config::DesktopSettings initial)
      : settings(std::make_shared<runtime::AsyncRwLock<config::DesktopSettings>>(std::move(initial))) {}
};

// Puts the language-model download folder at the head of the model directories when no entry names the
// same path (compared component by component, nothing resolved). Returns true when it changed the list.
bool prepend_llm_download_root(config::DesktopSettings& settings);

// The one writer of the settings: applies `change` to the live copy under its write lock, then saves that
// copy on the blocking pool, all under one process-wide lock so saves land in order and never put an older
// record over a newer one. Returns the record saved, or the save's error (the live copy keeps the change; the
// failure is logged as a warning with its cause).
boost::asio::awaitable<std::expected<config::DesktopSettings, storage::IoError>> update_settings(
    AppState& state, std::function<void(config::DesktopSettings&)> change);

// What a checked settings change decides from the live record: change it (then saved), leave it as it is
// (nothing saved), or refuse with an error (nothing changed).
enum class SettingsVerdict { changed, unchanged };
using SettingsCheck = std::function<std::expected<SettingsVerdict, ipc::IpcError>(config::DesktopSettings&)>;

// update_settings for a change that may refuse or find nothing to do: `change` works on a copy under the
// write lock, and the copy replaces the live record only when it answers changed. Answers the record saved,
// none when unchanged, the change's own error, or io_error naming the write's cause when the save failed
// (memory keeps the change).
boost::asio::awaitable<std::expected<std::optional<config::DesktopSettings>, ipc::IpcError>> update_settings_checked(
    AppState& state, SettingsCheck change);

}  // namespace quorva::state
