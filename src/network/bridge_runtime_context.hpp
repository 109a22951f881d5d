#pragma once
// What a bridge session and its handlers share of the application state: handles to 25 of its cells (the
// same cells, so a change on either side is seen at once) and an optional status reporter.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crypto/static_keypair.hpp"
#include "llm/backend.hpp"
#include "llm/sampling_config.hpp"
#include "network/job_records.hpp"
#include "network/model_caps.hpp"
#include "network/pairing.hpp"
#include "runtime/process.hpp"
#include "runtime/pulse.hpp"
#include "state/app_handle.hpp"
#include "state/cells.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network {

// A handle into the bridge service's status; only the bridge itself supplies one.
class BridgeStatusReporter;

using AppHandleCell = std::shared_ptr<runtime::SetOnce<std::shared_ptr<state::AppHandle>>>;
using LlmBackendCell = state::SharedRw<std::shared_ptr<llm::LlmBackend>>;
using ChildCell = state::SharedMutex<std::optional<runtime::process::Child>>;
using CancelFlags = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;

struct BridgeRuntimeContext {
  std::shared_ptr<const crypto::StaticKeypair> static_keypair;
  std::shared_ptr<storage::SecretStore> secret_store;
  state::SharedMutex<std::optional<pairing::PendingPairing>> pending_pairing;
  LlmBackendCell llm_backend;
  state::SharedRw<std::optional<std::string>> active_llm_model_id;
  state::SharedRw<std::optional<std::string>> active_image_model_id;
  AppHandleCell app_handle;
  state::SharedMutex<std::optional<std::string>> unconfirmed_pairing_device;
  state::SharedMutex<std::optional<std::uint64_t>> qr_consumed_at;
  state::SharedMutex<std::map<std::string, std::uint64_t>> device_session_counts;
  ChildCell llama_server_child;
  state::SharedRw<std::optional<std::string>> running_model_path;
  state::SharedCounter image_jobs_in_flight;
  state::SharedFlag llm_unloaded;
  state::SharedMutex<> image_generation_lock;
  std::shared_ptr<BridgeStatusReporter> status_reporter;  // empty when built from the state
  state::PeerBroadcast peer_broadcast;                    // a second sender of the same channel
  state::SharedMutex<std::map<std::string, job_records::BridgeImageJob>> image_jobs;
  state::SharedMutex<CancelFlags> generation_cancel_flags;
  std::shared_ptr<runtime::RuntimePulse> runtime_pulse;
  state::SharedRw<std::optional<llm::SamplingConfig>> active_sampling;
  state::SharedMutex<std::map<std::string, job_records::GenerateReplay>> generate_replays;
  std::shared_ptr<std::mutex> paired_devices_lock;
  state::SharedFlag require_attested_clients;
  state::SharedCounter model_swap_started_ms;
  std::shared_ptr<state::PlainCell<std::optional<CachedModelCaps>>> model_caps_cache;
};

}  // namespace quorva::network
