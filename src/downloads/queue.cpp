#include "downloads/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "diagnostics/log.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/persistence.hpp"
#include "runtime/blocking.hpp"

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

asio::awaitable<void> remove_file(fs::path path) {
  co_await runtime::blocking([&] {
    std::error_code ignored;
    fs::remove(path, ignored);
  });
}

QueueSlot* find(GlobalDownloadQueue& q, std::string_view id) {
  for (auto& s : q.slots)
    if (s.id == id) return &s;
  return nullptr;
}

// Component by component, with "." and ".." steps resolved: two spellings of one file are one target.
bool same_target(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool live(const QueueSlot& s) {
  return s.status.kind == Kind::Queued || s.status.kind == Kind::Downloading || s.status.kind == Kind::Paused;
}

void prune(GlobalDownloadQueue& q) {
  while (!q.slots.empty() && q.slots.front().status.is_final()) q.slots.pop_front();
}

void emit(const QueueSlot& s, types::JobState state) {
  if (s.on_event) s.on_event(types::event::State{state});
}

asio::awaitable<EnqueueResult> add(QueueHandle queue, QueueSlot slot, bool start) {
  EnqueueResult result;
  {
    auto q = co_await queue->lock();
    const fs::path target = slot.job->target_path();
    for (auto it = q->slots.begin(); it != q->slots.end();) {
      if (it->id == slot.id) {
        if (live(*it)) co_return EnqueueResult{EnqueueResult::Kind::duplicate_id, std::string(it->job->url())};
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
                                       types::JobEventCallback on_event) {
  QueueSlot slot{SlotStatus{}, std::move(id), std::nullopt, std::move(on_event), std::move(job), 0};
  co_return co_await add(std::move(queue), std::move(slot), true);
}

asio::awaitable<EnqueueResult> enqueue_with_persist(QueueHandle queue, std::string id,
                                                    std::shared_ptr<const job::DownloadJob> job,
                                                    types::JobEventCallback on_event, std::string model_ref,
                                                    std::string kind) {
  QueueSlot slot{SlotStatus{}, std::move(id), PersistInfo{std::move(model_ref), std::move(kind)}, std::move(on_event),
                 std::move(job), 0};
  co_return co_await add(std::move(queue), std::move(slot), true);
}

asio::awaitable<EnqueueResult> enqueue_paused(QueueHandle queue, std::string id,
                                              std::shared_ptr<const job::DownloadJob> job,
                                              types::JobEventCallback on_event, std::string model_ref,
                                              std::string kind, std::uint64_t bytes) {
  QueueSlot slot{SlotStatus::paused(bytes), std::move(id), PersistInfo{std::move(model_ref), std::move(kind)},
                 std::move(on_event), std::move(job), bytes};
  co_return co_await add(std::move(queue), std::move(slot), false);
}

asio::awaitable<bool> target_in_use(QueueHandle queue, fs::path target) {
  auto q = co_await queue->lock();
  for (const auto& s : q->slots)
    if (live(s) && same_target(s.job->target_path(), target)) co_return true;
  co_return false;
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
        if (s->resume_from > 0) delete_part = part_path_of(*s->job);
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
    s.status = SlotStatus::paused(q->progress ? q->progress->load(std::memory_order_relaxed) : 0);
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
    s->resume_from = s->status.paused_bytes;
    s->status = SlotStatus{Kind::Queued};
  }
  co_await persist_snapshot(queue);
  start_next_if_idle(queue, co_await asio::this_coro::executor);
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
    for (const auto& s : q->slots)
      if (s.status.kind == Kind::Paused && s.persist)
        state.paused.push_back({s.id, s.persist->model_ref, s.status.paused_bytes, s.persist->kind});
    if (q->state_file) path = q->state_file();
  }
  if (!path) co_return;
  if (state.paused.empty()) {
    co_await remove_file(*path);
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
  std::uint64_t started = 0;
  {
    auto q = co_await queue->lock();
    if (q->running) co_return;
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
    s->status = SlotStatus{Kind::Downloading};
    q->running = true;
    started = ++q->started;
    stop = std::make_shared<RunStop>();
    q->stop = stop;
    progress = std::make_shared<std::atomic<std::uint64_t>>(resume_from);
    q->progress = progress;
  }
  log::info(kTarget, "download queue: item starting", {{"started", started}, {"resume_from", resume_from}});

  const auto forward = [on_event](types::JobEvent e) {
    if (on_event) on_event(std::move(e));
  };
  auto outcome = co_await orchestrator::run_job_with_context(*job, resume_from, progress, forward,
                                                             stop->source.get_token());
  const fs::path part = part_path_of(*job);

  // The run's own end stands once its fetch has returned: a pause or cancel that came later is overridden.
  std::optional<SlotStatus> finished;
  std::optional<std::uint64_t> paused_at;
  bool delete_part = false;
  if (!outcome) {
    finished = SlotStatus{Kind::Failed};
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
    if (QueueSlot* s = find(*q, id); s != nullptr && s->job == job) {
      if (finished) {
        s->status = *finished;
      } else if (paused_at) {
        // The synced count, whatever the counter showed when the pause was asked for.
        if (s->status.kind == Kind::Paused) s->status = SlotStatus::paused(*paused_at);
        if (s->status.kind == Kind::Paused || s->status.kind == Kind::Queued) s->resume_from = *paused_at;
        cancelled_while_stopping = s->status.kind == Kind::Cancelled;
      }
    } else if (paused_at) {
      cancelled_while_stopping = true;  // cancelled and pruned while its run was stopping
    }
    q->running = false;
    q->stop.reset();
    q->progress.reset();
    prune(*q);
    log::info(kTarget, "download queue: item finished",
              {{"finished_state", finished ? std::string(name(*finished)) : std::string("none")},
               {"queue_depth", q->slots.size()}});
  }
  if (cancelled_while_stopping) co_await remove_file(part);
  co_await persist_snapshot(queue);
  start_next_if_idle(queue, co_await asio::this_coro::executor);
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
      case Kind::Paused: out.push_back({id, "paused", status.paused_bytes, 0}); break;
      case Kind::Verifying: out.push_back({id, "verifying", 0, 0}); break;
      case Kind::Installed: out.push_back({id, "done", 0, 0}); break;
      case Kind::Failed:
      case Kind::Cancelled: break;
    }
  }
  return out;
}

}  // namespace quorva::downloads::queue
