#include "ipc/commands/models/install_queue.hpp"

#include <map>

#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/install_events.hpp"
#include "operations/queued_rows.hpp"

namespace quorva::ipc::commands::models::install_queue {

namespace asio = boost::asio;
namespace queue = ::quorva::downloads::queue;
namespace queued_rows = ::quorva::operations::queued_rows;
using Kind = queue::SlotStatus::Kind;

InstallQueueEntryDto InstallQueueEntryDto::from(const queue::QueueListEntry& entry) {
  return {entry.id, std::string(entry.state), entry.downloaded, entry.total};
}

void InstallQueueEntryDto::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("state").string(state);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  if (model_ref) w.key("model_ref").string(*model_ref);
  if (switched_off) w.key("switched_off").string(*switched_off);
  if (name) w.key("name").string(*name);
  w.end_object();
}

std::expected<std::string_view, IpcError> check_install_id(std::string_view id) {
  return check_text(id, kMaxInstallIdBytes, false);
}

std::string entries_json(const std::vector<InstallQueueEntryDto>& entries) {
  storage::json::Writer w;
  w.begin_array();
  for (const auto& e : entries) e.write(w);
  w.end_array();
  return w.take();
}

asio::awaitable<std::vector<InstallQueueEntryDto>> list_install_queue(Queue queue, config::DesktopSettings settings) {
  // One look at the queue: the list, and for each paused slot its reference and its source.
  std::vector<std::pair<std::string, queue::SlotStatus>> slots;
  struct PausedFacts {
    std::optional<std::string> model_ref;
    ::quorva::downloads::job::Source source = ::quorva::downloads::job::Source::none;
  };
  std::map<std::string, PausedFacts> paused;
  std::map<std::string, std::string> names;
  {
    auto q = co_await queue->lock();
    for (const auto& s : q->slots) {
      slots.emplace_back(s.id, s.status);
      if (s.persist && s.persist->facts && s.persist->facts->name) names[s.id] = *s.persist->facts->name;
      if (s.status.kind != Kind::Paused) continue;
      paused[s.id] = {s.persist ? std::optional(s.persist->model_ref) : std::nullopt,
                      s.job ? s.job->origin().source : ::quorva::downloads::job::Source::none};
    }
  }
  std::vector<InstallQueueEntryDto> out;
  for (const auto& entry : queue::list_entries(slots)) {
    auto dto = InstallQueueEntryDto::from(entry);
    if (const auto it = paused.find(dto.id); it != paused.end()) {
      dto.model_ref = it->second.model_ref;
      if (const auto off = queued_rows::switched_off(it->second.source, settings))
        dto.switched_off = std::string(*off);
    }
    if (const auto it = names.find(dto.id); it != names.end()) dto.name = it->second;
    out.push_back(std::move(dto));
  }
  co_return out;
}

asio::awaitable<void> cancel_install(Queue queue) {
  // The runner writes the state file once the cancelled run has stopped.
  const auto cancelled = co_await queue::cancel_running(queue);
  if (cancelled) co_return;
  const auto slots = co_await queue::snapshot(queue);
  for (const auto& [id, status] : slots) {
    if (status.kind != Kind::Paused) continue;
    co_await queue::cancel(queue, id);
    break;
  }
}

asio::awaitable<std::expected<void, IpcError>> cancel_install_by_id(Queue queue, std::string id) {
  if (auto checked = check_install_id(id); !checked) co_return std::unexpected(checked.error());
  co_await queue::cancel(std::move(queue), std::move(id));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<void> pause_install(Queue queue) {
  const auto paused = co_await queue::pause_running(queue);
  if (!paused) co_return;
  // Lists the entry at once with the live count; the run's end writes its synced count after it.
  co_await queue::persist_snapshot(std::move(queue));
}

asio::awaitable<std::expected<void, IpcError>> resume_install(Queue queue, std::string id) {
  if (auto checked = check_install_id(id); !checked) co_return std::unexpected(checked.error());
  co_await queue::resume(std::move(queue), std::move(id));
  co_return std::expected<void, IpcError>{};
}

void tell_switched_off(const std::shared_ptr<runtime::AppHandle>& app, const std::string& id,
                       ::quorva::downloads::job::Origin origin, queue::SlotStatus status, std::string_view off) {
  using Asset = ::quorva::downloads::job::Asset;
  if (origin.asset == Asset::language_model) {
    install_events::InstallPausedPayload payload{id, status.paused_bytes, status.total_bytes};
    payload.switched_off = std::string(off);
    emit(app, install_events::kPaused, payload.to_json());
  } else {
    images::asset_events::emit_switched_off(app, origin.asset == Asset::lora, id, status.paused_bytes,
                                            status.total_bytes, off);
  }
}

asio::awaitable<bool> resume_unless_switched_off(std::shared_ptr<runtime::AppHandle> app, Queue queue,
                                                 config::DesktopSettings settings, std::string id) {
  const auto job = co_await queue::job_of(queue, id);
  const auto origin = job ? job->origin() : ::quorva::downloads::job::Origin{};
  const auto off = queued_rows::switched_off(origin.source, settings);
  if (!off) {
    co_await queue::resume(std::move(queue), std::move(id));
    co_return true;
  }

  const auto slots = co_await queue::snapshot(queue);
  for (const auto& [slot_id, status] : slots) {
    if (slot_id != id || status.kind != Kind::Paused) continue;
    tell_switched_off(app, id, origin, status, *off);
    break;
  }
  co_return false;
}

asio::awaitable<std::expected<void, IpcError>> resume_install(std::shared_ptr<runtime::AppHandle> app, Queue queue,
                                                              config::DesktopSettings settings, std::string id) {
  if (auto checked = check_install_id(id); !checked) co_return std::unexpected(checked.error());
  (void)co_await resume_unless_switched_off(std::move(app), std::move(queue), std::move(settings), std::move(id));
  co_return std::expected<void, IpcError>{};
}

}  // namespace quorva::ipc::commands::models::install_queue
