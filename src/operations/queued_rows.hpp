#pragma once
// What the doors that gate, resume and install ask of the download queue's rows, for the window and the
// phones alike: the settings switch a row's source depends on (read off its job's origin, whatever wraps the
// job), and what an install makes of the live row that already fetches its file.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "runtime/channel.hpp"

namespace quorva::operations::queued_rows {

// The settings switch that holds `source` off ("hub", "catalog"); none while its downloads may run.
std::optional<std::string_view> switched_off(downloads::job::Source source, const config::DesktopSettings& settings);

// Whole-percent progress for the phones: the percent to report for these counts, or none (a total of 0, or
// the same percent as the last one reported).
class ProgressGate {
 public:
  std::optional<std::uint64_t> due(std::uint64_t downloaded, std::uint64_t total);

 private:
  std::optional<std::uint64_t> last_;
};

// Which door asks: the window has the row in front of it, a phone does not.
enum class Door : std::uint8_t { window, phone };

// What an install makes of the live row (queued, running or paused) that already fetches its file, so that
// an install never does nothing and never fetches one file twice.
//   window: a paused row goes on from its bytes (resumed); a waiting or running one is answered as such
//           (in_progress).
//   phone:  a paused row goes on and a waiting or running one is followed (following): its events reach
//           `events` from then on, whole-percent progress and its end.
// Either door: a paused row whose source the settings switch off stays paused (switched_off, with the
// switch's name); no live row is none, and the install starts its own download.
struct TakenRow {
  enum class Kind : std::uint8_t { none, resumed, in_progress, following, switched_off };
  Kind kind = Kind::none;
  downloads::queue::SlotStatus status;  // when the install found it
  downloads::job::Origin origin;
  std::string_view switch_name;  // switched_off
  std::optional<std::string> door;  // the row's entry's (queue::FoundRow::door)
  runtime::ChannelReceiver<downloads::types::JobEvent> events;  // following
};
// `url`: only a row whose job fetches that address is the same file (two references can sanitise to one id).
boost::asio::awaitable<TakenRow> take_up(downloads::queue::QueueHandle queue, std::string id,
                                         config::DesktopSettings settings, Door door,
                                         std::optional<std::string> url = std::nullopt);

// A follower for a row (queue::Followers): its callback passes whole-percent progress and the states to
// `events`, never waiting.
struct Follower {
  downloads::types::JobEventCallback callback;
  runtime::ChannelReceiver<downloads::types::JobEvent> events;
};
Follower make_follower();

// How a followed row ended: Completed, or Failed (with its failure), Cancelled or Paused; a row that was
// never told to end (its events lost) counts as Failed.
struct RowEnd {
  downloads::types::JobState state = downloads::types::JobState::Failed;
  std::optional<downloads::types::Failure> failure;
  bool completed() const { return state == downloads::types::JobState::Completed; }
};
// Told of each whole percent, awaited before the next event is read.
using FollowProgress = std::function<boost::asio::awaitable<void>(std::uint64_t downloaded, std::uint64_t total)>;
boost::asio::awaitable<RowEnd> follow_to_end(runtime::ChannelReceiver<downloads::types::JobEvent> events,
                                             FollowProgress progress);

}  // namespace quorva::operations::queued_rows
