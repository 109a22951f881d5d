#pragma once
// The application state's cells, grouped by the part of the program that owns them. `AppState` is made of
// these groups, so a command or a context that needs one part takes that group, never the whole state.
// Each cell is shared (a handle), so a context copied from a group sees every later change.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "civitai/endpoints.hpp"
#include "config/settings.hpp"
#include "crypto/static_keypair.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "llm/backend.hpp"
#include "llm/engine.hpp"
#include "llm/engine/status.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/child_cell.hpp"
#include "llm/server/supervisor.hpp"
#include "network/bridge_status_events.hpp"
#include "network/job_records.hpp"
#include "network/model_caps.hpp"
#include "network/pairing.hpp"
#include "operations/models/phone_finishings.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/cells.hpp"
#include "runtime/set_once.hpp"
#include "runtime/pulse.hpp"
#include "state/hardware_choice.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network {
class BridgeService;
}

namespace quorva::image {
struct ImageContext;
}

namespace quorva::state {

// The language-model engine: its server, the active model and how it runs, the switch lock.
struct EngineCells {
  llm::LlmBackendCell llm_backend;
  runtime::SharedRw<std::optional<std::string>> active_llm_model_id;
  runtime::SharedRw<llm::engine::status::EngineStatus> engine_status;
  llm::server::ChildCell llama_server_child;
  runtime::SharedRw<std::optional<std::string>> running_model_path;
  runtime::SharedFlag llm_unloaded;
  runtime::SharedRw<std::optional<llm::SamplingConfig>> active_sampling;
  runtime::SharedRw<llm::RuntimeOverrides> active_runtime;
  runtime::SharedCounter model_swap_started_ms;
  std::shared_ptr<runtime::PlainCell<std::optional<network::CachedModelCaps>>> model_caps_cache;
  runtime::AsyncRwLock<HardwareChoice> hardware_choice;
  // Made once by the program entry (or a test) and read by the watcher, the commands and the handlers.
  llm::engine::EngineOptions engine_options;
  // llm::engine::swap's switch lock.
  runtime::SharedMutex<> engine_switch_lock;
  // The active model the engine picked by itself, if it did.
  llm::engine::OwnPickCell own_llm_pick;
  // Wakes an engine watcher that waits for a change (the model list, the user's Retry).
  runtime::SharedCounter engine_watcher_wake;
  // The engine's repeated failure warning.
  std::shared_ptr<diagnostics::RepeatedWarning> engine_failure_warning;
  // Where the language-model backend reaches llama-server.
  llm::server::supervisor::LlamaServerEndpoint llm_endpoint;
  // The model hub's origins for the phones' model installs (the program passes the window's the same).
  llm::Endpoints hub_endpoints;
};

// Pairing, the bridge and the phones' sessions.
struct PairingCells {
  std::shared_ptr<storage::SecretStore> secret_store;
  std::shared_ptr<network::BridgeService> bridge;
  std::shared_ptr<const crypto::StaticKeypair> static_keypair;
  std::string mdns_suffix;
  runtime::SharedMutex<std::optional<network::pairing::PendingPairing>> pending_pairing;
  runtime::SharedMutex<std::optional<std::string>> unconfirmed_pairing_device;
  runtime::SharedMutex<std::optional<std::uint64_t>> qr_consumed_at;
  runtime::SharedMutex<std::map<std::string, std::uint64_t>> device_session_counts;
  runtime::PeerBroadcast peer_broadcast{runtime::kPeerBroadcastCapacity};
  runtime::SharedMutex<network::job_records::GenerateReplays> generate_replays;
  std::shared_ptr<std::mutex> paired_devices_lock;
  runtime::SharedFlag require_attested_clients;
};

// The image side: the active image model, the phones' image jobs, the image context (its places, the
// resident server, the installs) and the catalog places.
struct ImageCells {
  runtime::SharedRw<std::optional<std::string>> active_image_model_id;
  runtime::SharedCounter image_jobs_in_flight;
  runtime::SharedMutex<> image_generation_lock;
  runtime::SharedMutex<network::job_records::BridgeImageJobs> image_jobs;
  runtime::SharedMutex<network::job_records::ImageCancelFlags> generation_cancel_flags;
  // Made once by boot from the image places.
  std::shared_ptr<image::ImageContext> image_context;
  // Made once like the engine record.
  civitai::Endpoints civitai_endpoints;
};

// The download queue and what the hub's pages keep.
struct DownloadCells {
  runtime::SharedMutex<downloads::queue::GlobalDownloadQueue> download_queue;
  runtime::SharedMutex<std::map<std::string, std::string>> hf_avatar_cache;
  // The finishing of each row a phone started, for the phones that follow it.
  std::shared_ptr<operations::models::PhoneFinishings> phone_finishings =
      std::make_shared<operations::models::PhoneFinishings>();
  // What the start's restore of paused downloads found wrong with the state file (none when it read
  // whole), set once the restore has ended; the page asks for it once it is up.
  std::shared_ptr<runtime::SetOnce<std::optional<downloads::persistence::StateNotice>>> downloads_notice =
      std::make_shared<runtime::SetOnce<std::optional<downloads::persistence::StateNotice>>>();
};

// The window: its handle once the shell set it up, how closing behaves, the status it shows and what it was
// last told.
struct WindowCells {
  runtime::AppHandleCell app_handle;
  runtime::SharedFlag minimize_to_tray;
  runtime::SharedFlag confirm_on_quit;
  std::shared_ptr<runtime::RuntimePulse> runtime_pulse;
  // What the window was last told of the bridge, so a repeat is held back.
  std::shared_ptr<network::BridgeLastEmitted> bridge_last_emitted;
  // What the start found wrong with the settings file, kept for the page to ask once it is up; none when
  // the file read whole. Set by boot, never changed.
  std::shared_ptr<const std::optional<config::SettingsNotice>> settings_notice =
      std::make_shared<const std::optional<config::SettingsNotice>>();
};

}  // namespace quorva::state
