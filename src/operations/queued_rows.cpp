#include "operations/queued_rows.hpp"

namespace quorva::operations::queued_rows {

namespace asio = boost::asio;
namespace queue = ::quorva::downloads::queue;
using Kind = queue::SlotStatus::Kind;

namespace {

queue::QueueSlot* live_slot(queue::GlobalDownloadQueue& q, std::string_view id) {
  for (auto& s : q.slots)
    if (s.id == id && !s.status.is_final()) return &s;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> switched_off(downloads::job::Source source, const config::DesktopSettings& settings) {
  using downloads::job::Source;
  if (source == Source::hub && !settings.hf_api_enabled) return "hub";
  if (source == Source::catalog && !settings.civitai_api_enabled) return "catalog";
  return std::nullopt;
}

asio::awaitable<std::optional<LiveRow>> live_row(queue::QueueHandle queue, std::string id) {
  auto q = co_await queue->lock();
  const auto* s = live_slot(*q, id);
  if (s == nullptr) co_return std::nullopt;
  co_return LiveRow{s->status, s->job ? s->job->origin() : downloads::job::Origin{}};
}

asio::awaitable<bool> watch_waiting(queue::QueueHandle queue, std::string id,
                                    downloads::types::JobEventCallback watcher) {
  auto q = co_await queue->lock();
  auto* s = live_slot(*q, id);
  if (s == nullptr || (s->status.kind != Kind::Queued && s->status.kind != Kind::Paused)) co_return false;
  s->on_event = [own = std::move(s->on_event), watcher = std::move(watcher)](downloads::types::JobEvent event) {
    if (own) own(event);
    watcher(std::move(event));
  };
  co_return true;
}

}  // namespace quorva::operations::queued_rows
