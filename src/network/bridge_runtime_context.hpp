#pragma once
// What a bridge session and its handlers share of the application state: handles to 27 of its cells (the
// same cells, so a change on either side is seen at once; the live settings among them), an optional
// status reporter, a weak handle to the state itself for what is not a cell (the engine status, the
// engine record, the settings writer), and the session's own attestation flag.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "crypto/static_keypair.hpp"
#include "llm/backend.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/child_cell.hpp"
#include "network/endpoints.hpp"
#include "network/job_records.hpp"
#include "network/model_caps.hpp"
#include "network/pairing.hpp"
#include "network/state_handle.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"
#include "runtime/pulse.hpp"
#include "storage/secret_store.hpp"

namespace quorva::downloads::queue {
struct GlobalDownloadQueue;
}

namespace quorva::network {

// A handle into the bridge service's status; only the bridge itself supplies one.
class BridgeStatusReporter;

using CancelFlags = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;

struct BridgeRuntimeContext {
  std::shared_ptr<const crypto::StaticKeypair> static_keypair;
  std::shared_ptr<storage::SecretStore> secret_store;
  runtime::SharedMutex<std::optional<pairing::PendingPairing>> pending_pairing;
  llm::LlmBackendCell llm_backend;
  runtime::SharedRw<std::optional<std::string>> active_llm_model_id;
  runtime::SharedRw<std::optional<std::string>> active_image_model_id;
  runtime::AppHandleCell app_handle;
  runtime::SharedMutex<std::optional<std::string>> unconfirmed_pairing_device;
  runtime::SharedMutex<std::optional<std::uint64_t>> qr_consumed_at;
  runtime::SharedMutex<std::map<std::string, std::uint64_t>> device_session_counts;
  llm::server::ChildCell llama_server_child;
  runtime::SharedRw<std::optional<std::string>> running_model_path;
  runtime::SharedCounter image_jobs_in_flight;
  runtime::SharedFlag llm_unloaded;
  runtime::SharedMutex<> image_generation_lock;
  std::shared_ptr<BridgeStatusReporter> status_reporter;  // empty when built from the state
  runtime::PeerBroadcast peer_broadcast;                    // a second sender of the same channel
  runtime::SharedMutex<job_records::BridgeImageJobs> image_jobs;
  runtime::SharedMutex<job_records::ImageCancelFlags> generation_cancel_flags;
  std::shared_ptr<runtime::RuntimePulse> runtime_pulse;
  runtime::SharedRw<std::optional<llm::SamplingConfig>> active_sampling;
  runtime::SharedMutex<job_records::GenerateReplays> generate_replays;
  std::shared_ptr<std::mutex> paired_devices_lock;
  runtime::SharedFlag require_attested_clients;
  runtime::SharedCounter model_swap_started_ms;
  std::shared_ptr<runtime::PlainCell<std::optional<CachedModelCaps>>> model_caps_cache;
  runtime::SharedRw<config::DesktopSettings> settings;
  // The application state, for the engine status, the engine record and the settings writer; empty in
  // contexts built without one.
  std::weak_ptr<StateHandle> state;
  // The window's download queue: a phone's install refuses a target that a live entry writes.
  runtime::SharedMutex<downloads::queue::GlobalDownloadQueue> download_queue;
  // Not a cell of the state: each session puts its own flag here, raised once its phone's "device_info"
  // carried an attested claim. Empty counts as not attested.
  runtime::SharedFlag session_attested;
  // The bridge's limits, put here by the bridge service when it starts; empty counts as the defaults.
  std::shared_ptr<const Endpoints> endpoints;
};

// The context's limits, or the defaults when it carries none.
const Endpoints& endpoints_of(const BridgeRuntimeContext& context);

}  // namespace quorva::network
