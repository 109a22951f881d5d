#include "downloads/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/use_future.hpp>

#include <system_error>

#include "diagnostics/log.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/part_file.hpp"
#include "downloads/persistence.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::downloads::queue {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
using Kind = SlotStatus::Kind;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::queue";

fs::path part_path_of(const job::DownloadJob& job) {
  return orchestrator::part_path_for(job.target_path(), job.part_extension());
}

// A file of the program's, or a link in its place; a FIFO, socket or folder someone put there stays.
asio::awaitable<void> remove_file(fs::path path) {
  co_await runtime::blocking([&] { (void)part_file::remove_own(path); });
}

QueueSlot* find(GlobalDownloadQueue& q, std::string_view id) {
  for (auto& s : q.slots)
    if (s.id == id) return &s;
  return nullptr;
}

// The door its entry names (persistence::kPhoneDoor for a row a phone's install started); none: the window's.
std::optional<std::string> door_of(const QueueSlot& s) {
  if (s.persist && s.persist->facts) return s.persist->facts->door;
  return std::nullopt;
}

// Component by component, with "." and ".." steps resolved: two spellings of one file are one target.
bool same_target(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Only the move of the downloaded, checked file onto its target failed (the folder's permissions, something
// in the target's place): the whole file is still there as the part file, which the run made safe.
bool left_whole_file(const types::DownloadError& error) {
  return error.kind() == types::DownloadError::Kind::WriteFailed &&
         error.write_class() != types::WriteFailureClass::SourceGone;
}

// The run's whole file is synced: its entry says so (its count at its size) before anything checks it.
asio::awaitable<void> record_whole(QueueHandle queue, std::shared_ptr<RunRecord> record, std::uint64_t whole) {
  record->synced = whole;
  record->total = whole;
  co_await persist_snapshot(std::move(queue));
}

bool live(const QueueSlot& s) {
  return s.status.kind == Kind::Queued || s.status.kind == Kind::Downloading || s.status.kind == Kind::Paused;
}

void prune(GlobalDownloadQueue& q) {
  while (!q.slots.empty() && q.slots.front().status.is_final()) q.slots.pop_front();
}

void emit(const QueueSlot& s, types::JobState state) {
  if (s.on_event) s.on_event(types::event::State{state});
}

// A failure's text for the log: a URL's query (it may carry a key) is cut off.
std::string without_queries(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t end = text.find_first_of(" \t\n\"'", at);
    const std::size_t query = text.find_first_of("?#", at);
    if (query != std::string::npos && (end == std::string::npos || query < end))
      text.erase(query, (end == std::string::npos ? text.size() : end) - query);
  }
  return text;
}

// The row's own callback, then its followers.
void with_followers(QueueSlot& slot) {
  slot.followers = std::make_shared<Followers>();
  slot.on_event = [own = std::move(slot.on_event), followers = slot.followers](types::JobEvent event) {
    if (own) own(event);
    followers->tell(event);
  };
}

asio::awaitable<EnqueueResult> add(QueueHandle queue, QueueSlot slot, bool start,
                                   types::JobEventCallback follower = nullptr) {
  EnqueueResult result;
  with_followers(slot);
  if (follower) slot.followers->add(follower);
  {
    auto q = co_await queue->lock();
    const fs::path target = slot.job->target_path();
    for (auto it = q->slots.begin(); it != q->slots.end();) {
      if (it->id == slot.id) {
        if (live(*it)) {
          // The same file asked for again: whoever follows it joins the row that fetches it.
          if (follower && it->followers && it->job->url() == slot.job->url()) it->followers->add(std::move(follower));
          co_return EnqueueResult{EnqueueResult::Kind::duplicate_id, std::string(it->job->url()), door_of(*it)};
        }
        it = q->slots.erase(it);  // a finished slot waiting to be pruned gives way to the new one
        continue;
      }
      if (live(*it) && same_target(it->job->target_path(), target))
        co_return EnqueueResult{EnqueueResult::Kind::target_in_use, {}};
      ++it;
    }
    q->slots.push_back(std::move(slot));
  }
  if (start) start_next_if_idle(queue, co_await asio::this_coro::executor);
  co_return result;
}

}  // namespace

void Followers::add(types::JobEventCallback follower) {
  std::unique_lock lock(mutex_);
  if (!ended_) {
    list_.push_back(std::make_shared<types::JobEventCallback>(std::move(follower)));
    return;
  }
  auto end = *ended_;
  lock.unlock();
  follower(std::move(end));
}

void Followers::tell(const types::JobEvent& event) {
  const auto* state = std::get_if<types::event::State>(&event);
  const bool last = state != nullptr && (state->state == types::JobState::Completed ||
                                         state->state == types::JobState::Failed ||
                                         state->state == types::JobState::Cancelled ||
                                         state->state == types::JobState::Paused);
  std::vector<std::shared_ptr<types::JobEventCallback>> told;
  {
    std::lock_guard lock(mutex_);
    if (last) {
      told = std::exchange(list_, {});
      // A pause is not the row's end: a later Resume runs it again for whoever joins then.
      if (state->state != types::JobState::Paused) ended_ = event;
    } else {
      told = list_;
    }
  }
  for (const auto& follower : told) (*follower)(event);
}

GlobalDownloadQueue::GlobalDownloadQueue() : state_file([] { return persistence::state_file_path(); }) {}

std::string_view name(SlotStatus status) {
  switch (status.kind) {
    case Kind::Queued: return "Queued";
    case Kind::Downloading: return "Downloading";
    case Kind::Paused: return "Paused";
    case Kind::Verifying: return "Verifying";
    case Kind::Installed: return "Installed";
    case Kind::Failed: return "Failed";
    case Kind::Cancelled: return "Cancelled";
  }
  return "Failed";
}

asio::awaitable<EnqueueResult> enqueue(QueueHandle queue, std::string id, std::shared_ptr<const job::DownloadJob> job,
                                       types::JobEventCallback on_event, bool pausable,
                                       types::JobEventCallback follower) {
  QueueSlot slot{SlotStatus{}, std::move(id), std::nullopt, std::move(on_event), std::move(job), 0};
  slot.pausable = pausable;
  co_return co_await add(std::move(queue), std::move(slot), true, std::move(follower));
}

asio::awaitable<EnqueueResult> enqueue_with_persist(QueueHandle queue, std::string id,
                                                    std::shared_ptr<const job::DownloadJob> job,
                                                    types::JobEventCallback on_event, std::string model_ref,
                                                    std::string kind) {
  QueueSlot slot{SlotStatus{}, std::move(id), PersistInfo{std::move(model_ref), std::move(kind)}, std::move(on_event),
                 std::move(job), 0};
  co_return co_await add(std::move(queue), std::move(slot), true);
}

asio::awaitable<EnqueueResult> enqueue_persisted(QueueHandle queue, std::string id,
                                                 std::shared_ptr<const job::DownloadJob> job,
                                                 types::JobEventCallback on_event, PersistInfo persist,
                                                 types::JobEventCallback follower) {
  QueueSlot slot{SlotStatus{}, std::move(id), std::move(persist), std::move(on_event), std::move(job), 0};
  co_return co_await add(std::move(queue), std::move(slot), true, std::move(follower));
}

asio::awaitable<EnqueueResult> enqueue_paused(QueueHandle queue, std::string id,
                                              std::shared_ptr<const job::DownloadJob> job,
                                              types::JobEventCallback on_event, std::string model_ref,
                                              std::string kind, std::uint64_t bytes, std::uint64_t total,
                                              std::optional<persistence::PausedEntry> facts,
                                              std::optional<std::uint64_t> checkpoint) {
  QueueSlot slot{SlotStatus::paused(bytes, total), std::move(id),
                 PersistInfo{std::move(model_ref), std::move(kind), std::move(facts)}, std::move(on_event),
                 std::move(job), checkpoint.value_or(bytes), total};
  co_return co_await add(std::move(queue), std::move(slot), false);
}

asio::awaitable<bool> target_in_use(QueueHandle queue, fs::path target) {
  auto q = co_await queue->lock();
  for (const auto& s : q->slots)
    if (live(s) && same_target(s.job->target_path(), target)) co_return true;
  co_return false;
}

asio::awaitable<std::optional<FoundRow>> find_live(QueueHandle queue, std::string id, std::optional<std::string> url,
                                                   types::JobEventCallback follower) {
  auto q = co_await queue->lock();
  for (auto& s : q->slots) {
    if (s.id != id || !live(s) || !s.job) continue;
    if (url && s.job->url() != *url) co_return std::nullopt;
    if (follower && s.followers) s.followers->add(std::move(follower));
    co_return FoundRow{s.status, s.job->origin(), door_of(s)};
  }
  co_return std::nullopt;
}

asio::awaitable<void> cancel(QueueHandle queue, std::string id) {
  std::optional<fs::path> delete_part;
  {
    auto q = co_await queue->lock();
    QueueSlot* s = find(*q, id);
    if (s == nullptr) co_return;
    switch (s->status.kind) {
      case Kind::Queued: {
        // A paused download that was resumed has a part file of its own.
        if (s->holds_part()) delete_part = part_path_of(*s->job);
        std::erase_if(q->slots, [&](const QueueSlot& x) { return &x == s; });
        break;
      }
      case Kind::Downloading:
        s->status = SlotStatus{Kind::Cancelled};
        if (q->stop) q->stop->request(RunStop::Reason::cancel);
        q->stop.reset();
        break;
      case Kind::Paused:
        emit(*s, types::JobState::Cancelled);
        s->status = SlotStatus{Kind::Cancelled};
        delete_part = part_path_of(*s->job);
        prune(*q);
        break;
      default: co_return;
    }
  }
  if (delete_part) co_await remove_file(*delete_part);
  co_await persist_snapshot(queue);
}

asio::awaitable<std::optional<std::string>> cancel_running(QueueHandle queue) {
  auto q = co_await queue->lock();
  for (auto& s : q->slots) {
    if (s.status.kind != Kind::Downloading) continue;
    s.status = SlotStatus{Kind::Cancelled};
    if (q->stop) q->stop->request(RunStop::Reason::cancel);
    q->stop.reset();
    co_return s.id;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pause_running(QueueHandle queue) {
  auto q = co_await queue->lock();
  for (auto& s : q->slots) {
    if (s.status.kind != Kind::Downloading) continue;
    // Shown at once; the stopped run's synced count replaces it when the run ends, and that end writes the
    // state file.
    s.status = SlotStatus::paused(q->progress ? q->progress->load(std::memory_order_relaxed) : 0,
                                  q->record ? q->record->total.load() : s.known_total);
    emit(s, types::JobState::Paused);
    if (q->stop) q->stop->request(RunStop::Reason::pause);
    q->stop.reset();
    co_return s.id;
  }
  co_return std::nullopt;
}

asio::awaitable<void> resume(QueueHandle queue, std::string id) {
  {
    auto q = co_await queue->lock();
    QueueSlot* s = find(*q, id);
    if (s == nullptr || s->status.kind != Kind::Paused) co_return;
    // From its checkpoint (set when it paused, or by the restore), whatever it shows.
    s->resumed = true;
    if (s->status.total_bytes > 0) s->known_total = s->status.total_bytes;
    s->status = SlotStatus{Kind::Queued};
  }
  co_await persist_snapshot(queue);
  start_next_if_idle(queue, co_await asio::this_coro::executor);
}

asio::awaitable<std::shared_ptr<const job::DownloadJob>> job_of(QueueHandle queue, std::string id) {
  auto q = co_await queue->lock();
  const QueueSlot* s = find(*q, id);
  co_return s == nullptr ? nullptr : s->job;
}

asio::awaitable<std::vector<std::pair<std::string, SlotStatus>>> snapshot(QueueHandle queue) {
  auto q = co_await queue->lock();
  std::vector<std::pair<std::string, SlotStatus>> out;
  out.reserve(q->slots.size());
  for (const auto& s : q->slots) out.emplace_back(s.id, s.status);
  co_return out;
}

asio::awaitable<void> persist_snapshot(QueueHandle queue) {
  std::shared_ptr<runtime::AsyncMutex<>> serial;
  {
    auto q = co_await queue->lock();
    serial = q->persist_serial;
  }
  auto writing = co_await serial->lock();
  persistence::PersistedState state;
  std::optional<fs::path> path;
  {
    auto q = co_await queue->lock();
    const auto total_of = [](std::uint64_t t) { return t > 0 ? std::optional<std::uint64_t>(t) : std::nullopt; };
    for (const auto& s : q->slots) {
      if (!s.persist) continue;
      // The running item, also one paused while its run is still stopping, stands at what is on disk; from
      // before its part file is created (at 0) until its file is in place, so no part file is nobody's.
      const bool in_run = q->record && q->record->job == s.job;
      if (in_run && (s.status.kind == Kind::Downloading || s.status.kind == Kind::Paused)) {
        const std::uint64_t synced = q->record->synced.load();
        const std::uint64_t total = q->record->total.load();
        state.paused.push_back(
            {s.id, s.persist->model_ref, synced, s.persist->kind, total_of(total > 0 ? total : s.known_total)});
      } else if (s.status.kind == Kind::Paused) {
        // At its checkpoint: a restored row shows its part file's bytes, which may reach past it.
        state.paused.push_back(
            {s.id, s.persist->model_ref, s.resume_from, s.persist->kind, total_of(s.status.total_bytes)});
      } else if (s.status.kind == Kind::Queued && s.holds_part()) {
        // Resumed and waiting for its run: its bytes stay on disk and must not be forgotten by a crash.
        state.paused.push_back({s.id, s.persist->model_ref, s.resume_from, s.persist->kind, total_of(s.known_total)});
      }
    }
    // Each entry keeps the digest its file is checked against, so a resume after a restart is checked too,
    // and what else its kind's restore needs.
    for (auto& entry : state.paused) {
      const QueueSlot* s = find(*q, entry.id);
      const PersistInfo* persist = s != nullptr && s->persist ? &*s->persist : nullptr;
      std::shared_ptr<const job::DownloadJob> job = s != nullptr ? s->job : nullptr;
      if (persist != nullptr && persist->facts) {
        const auto& f = *persist->facts;
        entry.version_id = f.version_id;
        entry.file_id = f.file_id;
        entry.file_name = f.file_name;
        entry.url = f.url;
        entry.target = f.target;
        entry.lora = f.lora;
        entry.name = f.name;
        entry.sidecar = f.sidecar;
        entry.door = f.door;
        entry.mmproj_ref = f.mmproj_ref;
      }
      if (job) {
        entry.sha256 = job->expected_sha256();
        entry.crc32 = job->expected_crc32();
      }
    }
    if (q->state_file) path = q->state_file();
  }
  if (!path) co_return;
  if (state.paused.empty()) {
    // Only the list's own file: a folder or FIFO the user put in its place stays.
    const bool other = co_await runtime::blocking([&] { return persistence::holds_other_than_a_file(*path); });
    if (!other) co_await remove_file(*path);
    co_return;
  }
  co_await persistence::save_to(*path, std::move(state));
}

asio::awaitable<void> run_next(QueueHandle queue) {
  std::shared_ptr<const job::DownloadJob> job;
  types::JobEventCallback on_event;
  std::string id;
  std::uint64_t resume_from = 0;
  std::shared_ptr<RunStop> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::shared_ptr<RunRecord> record;
  CheckpointPolicy policy;
  bool resumable = false;  // a failure can pause it: persisted, or pausable in this session
  bool persisted = false;
  std::uint64_t known_total = 0;
  std::uint64_t started = 0;
  {
    auto q = co_await queue->lock();
    if (q->running || q->closing) co_return;
    QueueSlot* s = nullptr;
    for (auto& x : q->slots)
      if (x.status.kind == Kind::Queued) {
        s = &x;
        break;
      }
    if (s == nullptr) co_return;
    job = s->job;
    on_event = s->on_event;
    id = s->id;
    resume_from = s->resume_from;
    resumable = s->persist.has_value() || s->pausable;
    persisted = s->persist.has_value();
    known_total = s->known_total;
    s->status = SlotStatus{Kind::Downloading};
    q->running = true;
    started = ++q->started;
    stop = std::make_shared<RunStop>();
    q->stop = stop;
    progress = std::make_shared<std::atomic<std::uint64_t>>(resume_from);
    q->progress = progress;
    record = std::make_shared<RunRecord>();
    record->job = job;
    record->synced = resume_from;
    record->total = s->known_total;
    q->record = record;
    policy = q->checkpoints;
  }
  log::info(kTarget, "download queue: item starting", {{"started", started}, {"resume_from", resume_from}});
  const auto executor = co_await asio::this_coro::executor;
  // Listed before its part file is created: a kill at any moment leaves its entry.
  if (persisted) co_await persist_snapshot(queue);

  // Checkpoints: the fetch syncs when one is due and the state file is rewritten with the synced count.
  job::SyncPolicy sync;
  sync.checkpoint_bytes = policy.every_bytes;
  sync.checkpoint_interval = policy.every;
  sync.on_total = [record](std::uint64_t total) { record->total = total; };
  sync.on_synced = [queue, executor, record](std::uint64_t synced) {
    const std::uint64_t before = record->synced.exchange(synced);
    auto write = asio::co_spawn(executor, persist_snapshot(queue), asio::use_future);
    // The part file is about to be cut below what the state file names: wait (bounded) for the new count
    // to land first, so a crash in between cannot resume over bytes that are gone.
    if (synced < before && !runtime::on_io_worker()) (void)write.wait_for(std::chrono::seconds(5));
  };
  sync.on_whole = [queue, record](std::uint64_t whole) { return record_whole(queue, record, whole); };

  const auto forward = [on_event, record](types::JobEvent e) {
    if (const auto* p = std::get_if<types::event::Progress>(&e); p && p->total > 0 && p->total != job::kRestartTotal)
      record->total = p->total;
    // The run's own Failed is sent after the run, with the failure's class, or becomes a pause.
    if (const auto* st = std::get_if<types::event::State>(&e); st && st->state == types::JobState::Failed) return;
    if (on_event) on_event(std::move(e));
  };
  // Only an item that can wait for a Resume keeps its part file after a failure; the others delete it.
  if (!resumable) sync = job::SyncPolicy{};
  sync.known_total = known_total;
  auto run = orchestrator::run_job_with_context(*job, resume_from, progress, forward, stop->source.get_token(), {},
                                                std::move(sync));
  auto outcome = co_await std::move(run);
  const fs::path part = part_path_of(*job);

  // The run's own end stands once its fetch has returned: a pause or cancel that came later is overridden.
  std::optional<SlotStatus> finished;
  std::optional<std::uint64_t> paused_at;
  std::optional<types::Failure> failure;
  bool delete_part = false;
  if (!outcome) {
    const auto& error = outcome.error();
    failure = types::Failure{error.failure_class(), error.retry_after_secs(), 0, error.cause()};
    // Only an item that can wait for its Resume pauses; the others fail as they always did. A whole file that
    // could not be put in place waits at its size, so that its Resume installs it without fetching it again.
    const bool keep = resumable && (error.pauses() || left_whole_file(error));
    log::warn(kTarget, keep ? "download queue: item paused after a failure" : "download queue: item failed",
              {{"class", types::name(failure->cls)}, {"error", without_queries(error.display())}});
    failure->unplaced = left_whole_file(error);
    failure->kind = error.kind();
    if (keep) {
      paused_at = failure->kept_bytes = record->synced.load();
    } else {
      finished = SlotStatus{Kind::Failed};
      if (on_event) on_event(types::event::State{types::JobState::Failed, failure});
    }
  } else if (outcome->completed()) {
    finished = SlotStatus{Kind::Installed};
  } else if (stop->reason.load() == RunStop::Reason::pause) {
    paused_at = *outcome->stopped_at;
  } else {
    finished = SlotStatus{Kind::Cancelled};
    if (on_event) on_event(types::event::State{types::JobState::Cancelled});
    delete_part = true;
  }
  if (delete_part) co_await remove_file(part);

  bool cancelled_while_stopping = false;
  {
    auto q = co_await queue->lock();
    const std::uint64_t total = record->total.load();
    if (QueueSlot* s = find(*q, id); s != nullptr && s->job == job) {
      if (total > 0) s->known_total = total;
      if (finished) {
        s->status = *finished;
      } else if (paused_at) {
        if (s->status.kind == Kind::Downloading) {
          // Only a failure ends a run that nobody stopped. Told with the new status, so that an install
          // joining it sees either the run (and hears this) or the paused row.
          s->status = SlotStatus::paused(*paused_at, s->known_total);
          if (on_event) on_event(types::event::State{types::JobState::Paused, failure});
        }
        // The synced count, whatever the counter showed when the pause was asked for.
        if (s->status.kind == Kind::Paused) s->status = SlotStatus::paused(*paused_at, s->known_total);
        if (s->status.kind == Kind::Paused || s->status.kind == Kind::Queued) s->resume_from = *paused_at;
        cancelled_while_stopping = s->status.kind == Kind::Cancelled;
      }
    } else if (paused_at) {
      cancelled_while_stopping = true;  // cancelled and pruned while its run was stopping
    }
    q->running = false;
    q->stop.reset();
    q->progress.reset();
    q->record.reset();
    prune(*q);
    log::info(kTarget, "download queue: item finished",
              {{"finished_state", finished ? std::string(name(*finished)) : std::string("none")},
               {"queue_depth", q->slots.size()}});
  }
  if (cancelled_while_stopping) {
    // A failing run the user cancelled ends as that cancel (a paused slot's cancel has told its own).
    if (failure && stop->reason.load() == RunStop::Reason::cancel && on_event)
      on_event(types::event::State{types::JobState::Cancelled});
    co_await remove_file(part);
  }
  co_await persist_snapshot(queue);
  {
    auto q = co_await queue->lock();
    q->runs_ended.set(started);
  }
  start_next_if_idle(queue, executor);
}

asio::awaitable<void> pause_for_exit(QueueHandle queue) {
  std::optional<runtime::Watcher<std::uint64_t>> ended;
  {
    auto q = co_await queue->lock();
    q->closing = true;
    if (q->running) ended.emplace(q->runs_ended.watch());
  }
  if (ended) {
    (void)co_await pause_running(queue);
    (void)co_await ended->changed();
  }
  // What no row after this start can resume goes with its rows.
  std::vector<fs::path> orphaned;
  {
    auto q = co_await queue->lock();
    for (const auto& s : q->slots) {
      const bool holds_bytes =
          s.status.kind == Kind::Paused || (s.status.kind == Kind::Queued && s.holds_part());
      if (!s.persist && holds_bytes) orphaned.push_back(part_path_of(*s.job));
    }
  }
  for (auto& part : orphaned) co_await remove_file(std::move(part));
  // Behind any write still in flight (a run that ended just before), so the file is the final list.
  co_await persist_snapshot(queue);
}

void start_next_if_idle(QueueHandle queue, asio::any_io_executor executor) {
  asio::co_spawn(
      executor,
      [queue]() -> asio::awaitable<void> {
        try {
          co_await run_next(queue);
        } catch (const std::exception& e) {
          log::error(kTarget, "download queue: run failed", {{"error", e.what()}});
        }
      },
      asio::detached);
}

std::vector<QueueListEntry> list_entries(const std::vector<std::pair<std::string, SlotStatus>>& snapshot) {
  std::vector<QueueListEntry> out;
  for (const auto& [id, status] : snapshot) {
    switch (status.kind) {
      case Kind::Queued: out.push_back({id, "queued", 0, 0}); break;
      case Kind::Downloading: out.push_back({id, "downloading", 0, 0}); break;
      case Kind::Paused: out.push_back({id, "paused", status.paused_bytes, status.total_bytes}); break;
      case Kind::Verifying: out.push_back({id, "verifying", 0, 0}); break;
      case Kind::Installed: out.push_back({id, "done", 0, 0}); break;
      case Kind::Failed:
      case Kind::Cancelled: break;
    }
  }
  return out;
}

}  // namespace quorva::downloads::queue
