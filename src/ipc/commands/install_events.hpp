#pragma once
// The events of a language-model install and their payloads, shared by the install command, the start-up
// restore of paused downloads, the finalisation and the other installs that report on the Downloads page.
// Every payload is a JSON object with its keys in the order below; an absent optional member is left out,
// never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/events.hpp"
#include "downloads/types.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::install_events {

// The events as downloads/events.hpp declares them, with their payloads' members.
inline constexpr const runtime::EventSpec& kQueued = quorva::downloads::events::kInstallQueued;
inline constexpr const runtime::EventSpec& kProgress = quorva::downloads::events::kInstallProgress;
inline constexpr const runtime::EventSpec& kResumedFromStart =
    quorva::downloads::events::kInstallResumedFromStart;
inline constexpr const runtime::EventSpec& kPaused = quorva::downloads::events::kInstallPaused;
inline constexpr const runtime::EventSpec& kFailed = quorva::downloads::events::kInstallFailed;
inline constexpr const runtime::EventSpec& kDone = quorva::downloads::events::kInstallDone;
inline constexpr const runtime::EventSpec& kWarning = quorva::downloads::events::kInstallWarning;

struct InstallQueuedPayload {
  std::string id;
  std::string model_ref;
  std::optional<std::string> name;

  void write(storage::json::Writer& w) const;
  std::string to_json() const;
};

struct InstallProgressPayload {
  std::string id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> stage;
  std::optional<std::uint64_t> bytes_per_second;
  // An image install's queue entry, when its id differs (a catalog install's).
  std::optional<std::string> queue_id = std::nullopt;
  // The row's name, on a row no page of the window started (a phone's catalog install).
  std::optional<std::string> name = std::nullopt;

  void write(storage::json::Writer& w) const;
  std::string to_json() const;
};

struct InstallPausedPayload {
  std::string id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  // A failure's pause with the file whole on disk, which could not be put in place: what the user can do.
  std::optional<std::string> hint = std::nullopt;
  // A pause that a failure caused: its class and the wait the server asked for.
  std::optional<std::string> failure_class;
  std::optional<std::uint32_t> retry_after_secs;
  // What the server said about the refusal ("link_expired", ...).
  std::optional<std::string> cause = std::nullopt;
  // A Resume refused because the settings switch the source off: "hub" or "catalog".
  std::optional<std::string> switched_off = std::nullopt;
  std::optional<std::string> queue_id = std::nullopt;

  void write(storage::json::Writer& w) const;
  std::string to_json() const;
};

struct InstallFailedPayload {
  std::string id;
  std::string reason;
  std::optional<std::string> hint;
  // A download's failure: its class and the wait the server asked for.
  std::optional<std::string> failure_class;
  std::optional<std::uint32_t> retry_after_secs;
  // What the server said: "not_found", "not_allowed", "sign_in_required", "early_access", ...
  std::optional<std::string> cause = std::nullopt;
  std::optional<std::string> queue_id = std::nullopt;
  std::optional<std::string> name = std::nullopt;  // as InstallProgressPayload's

  void write(storage::json::Writer& w) const;
  std::string to_json() const;
};

struct InstallWarningPayload {
  std::string id;
  std::string reason;
  std::optional<std::string> hint;

  void write(storage::json::Writer& w) const;
  std::string to_json() const;
};

// The payload of the events that carry the install id alone: a JSON string.
std::string id_payload(std::string_view id);

// A failed or paused payload's class, the server's wait and its cause, from the queue's failure.
template <class Payload>
void add_failure(Payload& payload, const std::optional<::quorva::downloads::types::Failure>& failure) {
  if (!failure) return;
  payload.failure_class = std::string(::quorva::downloads::types::name(failure->cls));
  payload.retry_after_secs = failure->retry_after_secs;
  if (failure->cause != ::quorva::downloads::types::FailureCause::None)
    payload.cause = std::string(::quorva::downloads::types::name(failure->cause));
}

}  // namespace quorva::ipc::commands::install_events
