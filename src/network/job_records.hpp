#pragma once
// Records of work that phones started through the bridge.

#include <chrono>
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorva::network::job_records {

// An image job started through the bridge, kept by job id.
struct BridgeImageJob {
  std::string owner_device_id;
};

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
  // The stream that created the entry: a stream whose entry was replaced (same phone, same id) leaves the
  // new one alone.
  std::uint64_t stream = 0;
};

using GenerateReplays = std::map<ReplayKey, GenerateReplay>;

}  // namespace quorva::network::job_records
