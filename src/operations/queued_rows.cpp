/*
 * Lets an install take up a download the queue already holds. take_up finds the live row and
 * reports it, resumes it, or attaches a follower from make_follower; follow_to_end then reads such
 * a follower's channel until the row ends or pauses. The follower's callback thins progress
 * through ProgressGate, so the reader gets whole-percent steps and state changes.
 */
#include "operations/queued_rows.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <variant>

#include "diagnostics/log.hpp"

namespace quorva::operations::queued_rows {

namespace asio = boost::asio;
namespace queue = ::quorva::downloads::queue;
namespace types = ::quorva::downloads::types;
using Kind = queue::SlotStatus::Kind;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::operations::queued_rows";
// Whole percents from 0 to 100, the end and a few states before it.
constexpr std::size_t kFollowedEventCapacity = 112;

}  // namespace

std::optional<std::string_view> switched_off(downloads::job::Source source, const config::DesktopSettings& settings) {
  using downloads::job::Source;
  if (source == Source::hub && !settings.hf_api_enabled) return "hub";
  if (source == Source::catalog && !settings.civitai_api_enabled) return "catalog";
  return std::nullopt;
}

// Gives the percent when it differs from the last one given, otherwise none. Of 1000 bytes, 505
// gives 50, 509 then gives none and 510 gives 51. A total of 0 gives none and leaves the last
// percent alone.
std::optional<std::uint64_t> ProgressGate::due(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  std::uint64_t scaled = 0;
  // Clamped on overflow, since a wrapped product could give a far too small percent.
  if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &scaled)) scaled = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t percent = scaled / total;
  if (last_ && *last_ == percent) return std::nullopt;
  last_ = percent;
  return percent;
}

Follower make_follower() {
  // Room for every whole percent and the end: a follower may never wait.
  auto [tx, rx] = runtime::make_channel<types::JobEvent>(kFollowedEventCapacity);
  // A pause can be told while the transfer thread still reports progress: the gate has a lock of its own.
  struct Gate {
    std::mutex mutex;
    ProgressGate gate;
  };
  // The gate sits behind a shared_ptr because a mutex can be neither copied nor moved; copies of
  // the callback share one gate.
  auto callback = [tx = std::move(tx), gate = std::make_shared<Gate>()](types::JobEvent event) mutable {
    if (const auto* p = std::get_if<types::event::Progress>(&event)) {
      std::lock_guard lock(gate->mutex);
      if (!gate->gate.due(p->downloaded, p->total)) return;
    }
    // Reached after the gate's lock is released. States bypass the gate, other kinds of event are
    // dropped, and try_send does not wait, so a slow reader does not hold up the transfer thread.
    if (std::holds_alternative<types::event::Progress>(event) || std::holds_alternative<types::event::State>(event))
      (void)tx.try_send(std::move(event));
  };
  return Follower{std::move(callback), std::move(rx)};
}

asio::awaitable<TakenRow> take_up(queue::QueueHandle queue, std::string id, config::DesktopSettings settings,
                                  Door door, std::optional<std::string> url) {
  TakenRow taken;
  if (!queue) co_return taken;
  auto found = co_await queue::find_live(queue, id, url);
  if (!found) co_return taken;
  taken.status = found->status;
  taken.origin = found->origin;
  taken.door = found->door;
  const bool paused = found->status.kind == Kind::Paused;
  if (paused) {
    if (const auto off = switched_off(found->origin.source, settings)) {
      taken.kind = TakenRow::Kind::switched_off;
      taken.switch_name = *off;
      co_return taken;
    }
  } else if (door == Door::window) {
    taken.kind = TakenRow::Kind::in_progress;
    co_return taken;
  }

  if (door == Door::phone) {
    auto follower = make_follower();
    // Looked up again with the follower: the row may have moved on (or ended) since.
    auto joined = co_await queue::find_live(queue, id, std::move(url), std::move(follower.callback));
    // The row ended between the two lookups; a fresh TakenRow drops the status copied from the
    // first.
    if (!joined) co_return TakenRow{};
    taken.status = joined->status;
    taken.events = std::move(follower.events);
    taken.kind = TakenRow::Kind::following;
    // Judged by the second lookup: a row that paused in between is resumed below, one that was
    // resumed in between is just followed.
    if (joined->status.kind != Kind::Paused) {
      diagnostics::log::info(kTarget, "install follows the download the queue holds", {{"id_len", id.size()}});
      co_return taken;
    }
  } else {
    taken.kind = TakenRow::Kind::resumed;
  }
  // A phone's follower is attached by now, so it cannot miss the events the resume sets off.
  co_await queue::resume(queue, id);
  diagnostics::log::info(kTarget, "install of a paused download resumes it", {{"id_len", id.size()}});
  co_return taken;
}

asio::awaitable<RowEnd> follow_to_end(runtime::ChannelReceiver<types::JobEvent> events, FollowProgress progress) {
  while (auto event = co_await events.receive()) {
    if (const auto* p = std::get_if<types::event::Progress>(&*event)) {
      if (progress) co_await progress(p->downloaded, p->total);
      continue;
    }
    const auto* s = std::get_if<types::event::State>(&*event);
    if (s == nullptr) continue;
    switch (s->state) {
      case types::JobState::Completed:
      case types::JobState::Failed:
      case types::JobState::Cancelled:
      // A pause ends the following as well, since the row may then wait indefinitely for a resume.
      case types::JobState::Paused: co_return RowEnd{s->state, s->failure};
      default: break;
    }
  }
  // The channel closed before an end state arrived, so the default RowEnd is the answer.
  co_return RowEnd{};
}

}  // namespace quorva::operations::queued_rows
