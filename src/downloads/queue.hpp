#pragma once
// The window's download queue: one download at a time, in the order asked, with pause, resume and cancel.
// Each slot holds a job and the callback that turns its events into window events. A run is stopped through
// its stop token with a reason (cancel or pause); the stopped run reports the bytes it wrote and synced, and
// that count is where a resume starts. A run of a slot with persistence data that fails with a transient
// class (types::is_transient) ends paused at its synced count with its part file, so Resume retries it; so
// does one whose checked file could not be moved onto its target (WriteFailed with its part file there): it
// waits at the whole file, and its Resume checks and installs that without asking for a byte. Any other
// failure ends it failed. The queue sends each run's end itself: State(Failed) and a failure's
// State(Paused) carry the failure (types::Failure).
//
// A slot enqueued as pausable without persistence data (a catalog file the catalog gave no number) pauses on
// those failures too, for a Resume in this session; it is not in the state file, so when the program quits
// its part file, which no later row can resume, is removed.
//
// Slots with persistence data that hold bytes on disk (paused, resumed and waiting, running) are kept in the
// state file (downloads/persistence.hpp), each as a paused entry; a running one at the count its fetch last
// synced, so a crash loses at most one checkpoint interval. A run is listed from before its part file is
// created (at 0) until its file is verified, renamed and finalised, and says so (its count at its size) once
// its whole file is synced, before the checks; a resume from there checks the part file without asking for
// its body again. The file is written at a run's start, at each checkpoint (CheckpointPolicy) and after every
// change of the queue except an enqueue.
//
// Another door's install of a file a live slot fetches follows that slot (find_live, Followers) instead of
// fetching it a second time.
//
// The queue lives behind one async mutex (AppState.download_queue), held for in-memory work only: no run,
// file deletion or state-file write happens under it. Three callbacks are called with it held (State(Cancelled)
// when a paused slot is cancelled, State(Paused) from pause_running and after a failure that pauses), so a
// JobEventCallback must never take the queue lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads/job.hpp"
#include "downloads/persistence.hpp"
#include "downloads/types.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"

namespace quorva::downloads::queue {

struct PersistInfo {
  std::string model_ref;
  std::string kind;
  // What else a restore of this kind needs (a catalog file's numbers, name, address, target, sidecar),
  // written into its entry as it stands here; the count, total and digest are the queue's.
  std::optional<persistence::PausedEntry> facts;
  friend bool operator==(const PersistInfo&, const PersistInfo&) = default;
};

struct SlotStatus {
  enum class Kind : std::uint8_t { Queued, Downloading, Paused, Verifying, Installed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::uint64_t paused_bytes = 0;  // Paused only
  std::uint64_t total_bytes = 0;   // Paused only: the complete file's size, 0 while unknown

  static SlotStatus paused(std::uint64_t bytes, std::uint64_t total = 0) { return {Kind::Paused, bytes, total}; }
  bool is_final() const { return kind == Kind::Installed || kind == Kind::Failed || kind == Kind::Cancelled; }
  friend bool operator==(const SlotStatus&, const SlotStatus&) = default;
};

// "Queued", "Downloading", ...: the log's text.
std::string_view name(SlotStatus status);

// The installs that follow a row from another door (a phone's install of a file the window's queue holds):
// each hears the row's events after the row's own callback, from when it joined until the row pauses or ends
// (its last event). One that joins after the run has ended but before the row says so hears that end at once.
// Called from the transfer thread and the queue's callers alike: the list has a lock of its own, never held
// while a follower runs.
class Followers {
 public:
  void add(types::JobEventCallback follower);
  void tell(const types::JobEvent& event);

 private:
  std::mutex mutex_;
  // Shared, not copied, for each event: a follower keeps its state (a progress gate) from one to the next.
  std::vector<std::shared_ptr<types::JobEventCallback>> list_;
  std::optional<types::JobEvent> ended_;
};

struct QueueSlot {
  SlotStatus status;
  std::string id;
  std::optional<PersistInfo> persist;
  types::JobEventCallback on_event;
  std::shared_ptr<const job::DownloadJob> job;
  std::uint64_t resume_from = 0;
  std::uint64_t known_total = 0;  // the complete file's size from an earlier run, 0 while unknown
  // A transient failure pauses it (its part file kept) although it has no persistence data.
  bool pausable = false;
  // Told after on_event, which the queue wraps so that every event of the row reaches them.
  std::shared_ptr<Followers> followers;
  // Resumed from a pause: its part file (which may hold bytes past resume_from) is its own.
  bool resumed = false;
  bool holds_part() const { return resume_from > 0 || resumed; }
};

// How often a running download's synced count is recorded in the state file.
struct CheckpointPolicy {
  std::chrono::milliseconds every{std::chrono::seconds(30)};
  std::uint64_t every_bytes = std::uint64_t{256} << 20;
};

// The running item's durable progress: the bytes its fetch last synced and the file's size once known.
struct RunRecord {
  std::shared_ptr<const job::DownloadJob> job;
  std::atomic<std::uint64_t> synced{0};
  std::atomic<std::uint64_t> total{0};
};

// How the running item is to be stopped; the first request wins.
struct RunStop {
  enum class Reason : std::uint8_t { none, cancel, pause };
  std::stop_source source;
  std::atomic<Reason> reason{Reason::none};
  void request(Reason why) {
    Reason none = Reason::none;
    if (reason.compare_exchange_strong(none, why)) source.request_stop();
  }
};

struct GlobalDownloadQueue {
  std::deque<QueueSlot> slots;
  // Present only while a run is in progress and not yet asked to stop.
  std::shared_ptr<RunStop> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::shared_ptr<RunRecord> record;  // present only while a run is in progress
  std::uint64_t started = 0;
  bool running = false;
  // The program is quitting: no further run starts.
  bool closing = false;
  CheckpointPolicy checkpoints;
  // Counts the runs that ended, each set after its end's state-file write.
  runtime::WatchCell<std::uint64_t> runs_ended{0};
  // Where the state file goes; none: nothing is persisted. Tests replace it.
  std::function<std::optional<std::filesystem::path>()> state_file;
  // Serialises state-file writes so the newest list always lands last.
  std::shared_ptr<runtime::AsyncMutex<>> persist_serial = std::make_shared<runtime::AsyncMutex<>>();

  GlobalDownloadQueue();
};

using QueueHandle = std::shared_ptr<runtime::AsyncMutex<GlobalDownloadQueue>>;

struct EnqueueResult {
  enum class Kind : std::uint8_t { added, duplicate_id, target_in_use };
  Kind kind = Kind::added;
  std::string existing_url;  // duplicate_id: the live slot's job URL
  // duplicate_id: the live slot's entry's door (persistence::kPhoneDoor for a row a phone's install started);
  // none: the window's.
  std::optional<std::string> existing_door;
  bool added() const { return kind == Kind::added; }
};

// A live slot (Queued, Downloading, Paused) with the same id refuses the enqueue; a finished one is replaced.
// A live slot under another id whose job has the same target path refuses it too.
// `follower`: another door's install that follows the row from its start (Followers); when a live slot of
// that id fetches the same address, it follows that one instead.
boost::asio::awaitable<EnqueueResult> enqueue(QueueHandle queue, std::string id,
                                              std::shared_ptr<const job::DownloadJob> job,
                                              types::JobEventCallback on_event, bool pausable = false,
                                              types::JobEventCallback follower = nullptr);
boost::asio::awaitable<EnqueueResult> enqueue_with_persist(QueueHandle queue, std::string id,
                                                           std::shared_ptr<const job::DownloadJob> job,
                                                           types::JobEventCallback on_event, std::string model_ref,
                                                           std::string kind);
// The same with the facts a restore of its kind needs (PersistInfo::facts).
boost::asio::awaitable<EnqueueResult> enqueue_persisted(QueueHandle queue, std::string id,
                                                        std::shared_ptr<const job::DownloadJob> job,
                                                        types::JobEventCallback on_event, PersistInfo persist,
                                                        types::JobEventCallback follower = nullptr);
// A Paused slot from the start-up restore; starts nothing. `bytes`: what its part file holds, shown and
// listed; `total`: the complete file's size, 0 if unknown; `checkpoint`: the count its entry recorded, from
// which its Resume goes on (the run keeps the bytes past it when a digest checks them), when it is not `bytes`.
boost::asio::awaitable<EnqueueResult> enqueue_paused(QueueHandle queue, std::string id,
                                                     std::shared_ptr<const job::DownloadJob> job,
                                                     types::JobEventCallback on_event, std::string model_ref,
                                                     std::string kind, std::uint64_t bytes,
                                                     std::uint64_t total = 0,
                                                     std::optional<persistence::PausedEntry> facts = std::nullopt,
                                                     std::optional<std::uint64_t> checkpoint = std::nullopt);
// Whether a live slot's job writes `target` (for installs that bypass the queue).
boost::asio::awaitable<bool> target_in_use(QueueHandle queue, std::filesystem::path target);

// The live slot `id` (queued, running or paused) for an install of the same file through another door: its
// status and its job's origin, and, when `follower` is given, that follower added to it (Followers). With
// `url`, only a slot whose job fetches that address counts (two references can sanitise to one id).
struct FoundRow {
  SlotStatus status;
  job::Origin origin;
  // Its entry's door (persistence::kPhoneDoor for a row a phone's install started); none: the window's.
  std::optional<std::string> door;
};
boost::asio::awaitable<std::optional<FoundRow>> find_live(QueueHandle queue, std::string id,
                                                          std::optional<std::string> url = std::nullopt,
                                                          types::JobEventCallback follower = nullptr);

boost::asio::awaitable<void> cancel(QueueHandle queue, std::string id);
boost::asio::awaitable<std::optional<std::string>> cancel_running(QueueHandle queue);
boost::asio::awaitable<std::optional<std::string>> pause_running(QueueHandle queue);
boost::asio::awaitable<void> resume(QueueHandle queue, std::string id);
boost::asio::awaitable<std::vector<std::pair<std::string, SlotStatus>>> snapshot(QueueHandle queue);
boost::asio::awaitable<void> persist_snapshot(QueueHandle queue);
// The job of a slot, whatever its status; null when no slot has that id.
boost::asio::awaitable<std::shared_ptr<const job::DownloadJob>> job_of(QueueHandle queue, std::string id);

// For quitting: no further run starts, the running item is paused, and this returns once its run has
// ended and the state file holds it at its synced count. The part files of paused items without
// persistence data are removed. A stuck run never ends: bound the wait.
boost::asio::awaitable<void> pause_for_exit(QueueHandle queue);

// Runs at most one Queued item to its end, then persists and starts the next.
boost::asio::awaitable<void> run_next(QueueHandle queue);
// Spawns run_next as a detached task on `executor` and returns at once.
void start_next_if_idle(QueueHandle queue, boost::asio::any_io_executor executor);

// One entry of the window's queue list; failed and cancelled slots have none.
struct QueueListEntry {
  std::string id;
  std::string_view state;  // "queued", "downloading", "paused", "verifying", "done"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  friend bool operator==(const QueueListEntry&, const QueueListEntry&) = default;
};
std::vector<QueueListEntry> list_entries(const std::vector<std::pair<std::string, SlotStatus>>& snapshot);

}  // namespace quorva::downloads::queue
