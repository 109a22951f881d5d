#pragma once
// What the doors that gate, resume and install ask of the download queue's rows, for the window and the
// phones alike: the settings switch a row's source depends on (read off its job's origin, whatever wraps the
// job), and the live row an install of the same file finds under its install id.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"

namespace quorva::operations::queued_rows {

// The settings switch that holds `source` off ("hub", "catalog"); none while its downloads may run.
std::optional<std::string_view> switched_off(downloads::job::Source source, const config::DesktopSettings& settings);

// The live row (queued, running, being verified or paused) of an install id.
struct LiveRow {
  downloads::queue::SlotStatus status;
  downloads::job::Origin origin;
  bool paused() const { return status.kind == downloads::queue::SlotStatus::Kind::Paused; }
};
boost::asio::awaitable<std::optional<LiveRow>> live_row(downloads::queue::QueueHandle queue, std::string id);

// Lets `watcher` see the events of the row `id` too, from its next run on (the running one keeps the events
// it started with); the same rules as the row's own callback hold for it. False when `id` has no row that
// waits: none, or one already running.
boost::asio::awaitable<bool> watch_waiting(downloads::queue::QueueHandle queue, std::string id,
                                           downloads::types::JobEventCallback watcher);

}  // namespace quorva::operations::queued_rows
