#pragma once
// Watches the NVIDIA GPU's free memory every 5 s and tells the window ("vram_probe:changed") and every
// connected phone ("vram_status") when it changes, so both show live headroom without polling.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/repeated_warning.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::llm::vram_heartbeat {

inline constexpr std::chrono::milliseconds kPeriod{5000};

// The last published reading in MiB; absent at start and while nvidia-smi gives none.
using LastReading = runtime::AsyncRwLock<std::optional<std::uint64_t>>;
using PeerSender = runtime::BroadcastSender<nlohmann::json>;

struct Options {
  std::chrono::milliseconds period = kPeriod;
  Endpoints endpoints;
};

// The window payload {"free_mib": n|null} and the phone message (keys in ascending order).
std::string window_payload(std::optional<std::uint64_t> free_mib);
nlohmann::json phone_message(std::optional<std::uint64_t> free_mib);

// One check: read the free memory (nvidia-smi on the blocking pool), and when it differs from the last
// published reading in any way, store it, emit the window event (a failure is logged) and send the phone
// message (no phone connected is fine). With `emit_failures` (the task's), a failure that repeats tick after
// tick is said once, then every ten minutes with its count, and a working emit says it cleared.
boost::asio::awaitable<void> tick_once(runtime::AppHandle& app, const PeerSender& peers, LastReading& last,
                                       Endpoints endpoints = {},
                                       diagnostics::RepeatedWarning* emit_failures = nullptr);

// The task: a check at once, then one per period; a late tick moves the schedule instead of firing a burst.
// Runs until cancelled.
boost::asio::awaitable<void> run(std::shared_ptr<runtime::AppHandle> app, PeerSender peers, Options options = {});

// Starts the task on the run time and returns; it lives until the run time stops.
void spawn_heartbeat(runtime::IoRuntime& runtime, std::shared_ptr<runtime::AppHandle> app, PeerSender peers,
                     Options options = {});

}  // namespace quorva::llm::vram_heartbeat
