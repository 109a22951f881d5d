#pragma once
// A started generation carried to the phone: every token as a "token" frame, then "done" or "error", each
// token also kept in the generation's replay entry so a phone that lost its connection can fetch what it
// missed ("resume_generate").

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "llm/backend.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/router.hpp"
#include "network/job_records.hpp"
#include "runtime/pulse.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate::pump {

// The replay map holds at most this many entries after each insertion.
inline constexpr std::size_t kMaxReplays = 32;
// A finished entry (or one of a phone no longer paired) idle this long goes at the next resume.
inline constexpr std::chrono::seconds kReplayIdle{300};

using ReplayCell = runtime::SharedMutex<job_records::GenerateReplays>;

// What the generate handler hands to a stream task.
struct PreparedGeneration {
  std::string request_id;
  std::optional<std::string> device_id;
  std::string model_id;
  llm::SamplingConfig sampling;
  std::shared_ptr<std::atomic<bool>> cancel;
  router::SessionCancelFlags cancel_flags;
  ReplayCell replays;
  std::shared_ptr<runtime::RuntimePulse> pulse;
  std::shared_ptr<runtime::AppHandle> app;  // may be null
  framing::OutboundSender outbound;
  std::shared_ptr<llm::LlmBackend> backend;
  std::uint32_t ctx_max = 0;
  std::uint32_t queue_depth = 0;
};

// "ollama_unreachable", "ollama_no_active_model", "model_load_failed", "unsupported_model",
// "model_too_large", "internal_error".
std::string_view reason_for(const llm::BackendError& error);

boost::asio::awaitable<void> run_chat_generate_stream(PreparedGeneration generation,
                                                      std::vector<llm::ChatMessage> messages,
                                                      llm::ChatGenerateOptions options);
boost::asio::awaitable<void> run_prompt_generate_stream(PreparedGeneration generation, std::string prompt);

boost::asio::awaitable<void> pump_stream_to_frames(PreparedGeneration generation, llm::TokenReceiver tokens);

// The backend refused to open the stream: the error frame, and the request's cancel entry removed.
boost::asio::awaitable<void> stream_error_and_clear(const llm::BackendError& error, const std::string& request_id,
                                                    framing::OutboundSender outbound,
                                                    router::SessionCancelFlags cancel_flags);

// Trims the map to `cap` entries: finished ones first, then by last activity, oldest first.
void evict_lru_replays(job_records::GenerateReplays& replays, std::size_t cap);

// Removes the entries idle for kReplayIdle or longer at `now` that are finished or belong to a device not in
// `paired`.
void prune_replays(job_records::GenerateReplays& replays, const std::set<std::string>& paired,
                   std::chrono::steady_clock::time_point now);

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::pump
