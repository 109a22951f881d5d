#pragma once
// Records of work that phones started through the bridge.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorva::network::job_records {

// Whose image job a record is: the job id is the phone's own request id, so the id alone would let one
// phone replace, follow or cancel another phone's job.
struct ImageJobKey {
  std::optional<std::string> owner_device_id;  // none for a session without a device id
  std::string job_id;

  friend auto operator<=>(const ImageJobKey&, const ImageJobKey&) = default;
  friend bool operator==(const ImageJobKey&, const ImageJobKey&) = default;
};

// The image bytes of a finished job, shared between the record and every delivery, never copied.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct BridgeImageJobRunning {
  std::optional<nlohmann::json> progress;  // the last "image_generate_progress" frame
};
struct BridgeImageJobDone {
  std::string image_id;
  std::string mime_type;
  ImageBytes bytes;
};
struct BridgeImageJobFailed {
  std::string reason;
};
using BridgeImageJobState = std::variant<BridgeImageJobRunning, BridgeImageJobDone, BridgeImageJobFailed>;

// An image job started through the bridge.
struct BridgeImageJob {
  std::optional<std::string> owner_device_id;
  BridgeImageJobState state;
  std::chrono::steady_clock::time_point last_touched{};
};

using BridgeImageJobs = std::map<ImageJobKey, BridgeImageJob>;
using ImageCancelFlags = std::map<ImageJobKey, std::shared_ptr<std::atomic<bool>>>;

// Whose generation a replay is: the phone chooses the request id, so the id alone would let one phone's
// stream land in another phone's entry.
struct ReplayKey {
  std::optional<std::string> device_id;  // the session's device id; none for a session without one
  std::string request_id;

  friend auto operator<=>(const ReplayKey&, const ReplayKey&) = default;
  friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
};

// Every token one bridge generation received, kept so a phone that lost its connection can fetch them.
struct GenerateReplay {
  std::vector<std::string> tokens;
  std::optional<std::string> error;  // the reason code when the stream ended with a backend error
  std::optional<std::string> owner_device_id;
  std::chrono::steady_clock::time_point last_activity{};
  bool done = false;
  // Stopped because the session that started it ended (not by the phone's cancel, not by the backend): the
  // answer is incomplete, and a resume's "done" says so.
  bool cut = false;
  // The stream's cancel flag, so the end of its session can tell its own entries from a newer stream's.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // The stream that created the entry: a stream whose entry was replaced (same phone, same id) leaves the
  // new one alone.
  std::uint64_t stream = 0;
};

using GenerateReplays = std::map<ReplayKey, GenerateReplay>;

}  // namespace quorva::network::job_records
