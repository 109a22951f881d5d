#pragma once
// The window's view of the one download queue: the list, pause of the running download, resume and cancel
// of one entry by its install id, and cancel of the running (else the first paused) download. Thin bodies
// over downloads::queue; none says whether anything matched, and none emits an event of its own: the
// entry's callback and the queue's state file carry the consequences.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "downloads/queue.hpp"
#include "ipc/types.hpp"
#include "runtime/app_handle.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::models::install_queue {

inline constexpr std::size_t kMaxInstallIdBytes = 512;

// One element of list_install_queue's answer: "id", "state", "downloaded" (the paused count, else 0),
// "total" (a paused entry's file size when known, else 0).
struct InstallQueueEntryDto {
  std::string id;
  std::string state;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  // Optional, after the four, on a paused entry only: the reference a Retry installs again from (entries
  // kept across restarts), and the settings switch that holds its source off ("hub", "catalog"), so a row
  // restored before the page listened says why Resume fetches nothing.
  std::optional<std::string> model_ref;
  std::optional<std::string> switched_off;
  // On any entry that was given one (a catalog file's): its row's name, "model name · file name".
  std::optional<std::string> name;

  static InstallQueueEntryDto from(const ::quorva::downloads::queue::QueueListEntry& entry);
  void write(storage::json::Writer& w) const;
  friend bool operator==(const InstallQueueEntryDto&, const InstallQueueEntryDto&) = default;
};

// An install id as the page sends it: 1..512 bytes, no control character, not trimmed.
std::expected<std::string_view, IpcError> check_install_id(std::string_view id);

using Queue = ::quorva::downloads::queue::QueueHandle;

// The queue in order; a paused entry also names its reference and, under `settings`, the switch holding it
// back.
boost::asio::awaitable<std::vector<InstallQueueEntryDto>> list_install_queue(Queue queue,
                                                                             config::DesktopSettings settings);
boost::asio::awaitable<void> cancel_install(Queue queue);
boost::asio::awaitable<std::expected<void, IpcError>> cancel_install_by_id(Queue queue, std::string id);
boost::asio::awaitable<void> pause_install(Queue queue);
boost::asio::awaitable<std::expected<void, IpcError>> resume_install(Queue queue, std::string id);

// The window's Resume: with the switch of the entry's source (its job's origin) off in `settings`, nothing
// is fetched; the entry stays paused and its paused event says which switch ("switched_off"), so its row can
// say so.
boost::asio::awaitable<std::expected<void, IpcError>> resume_install(std::shared_ptr<runtime::AppHandle> app,
                                                                     Queue queue, config::DesktopSettings settings,
                                                                     std::string id);
// The same, answering whether the entry was put back in line.
boost::asio::awaitable<bool> resume_unless_switched_off(std::shared_ptr<runtime::AppHandle> app, Queue queue,
                                                        config::DesktopSettings settings, std::string id);
// The paused event of a row the settings switch `off` holds, in its asset's names ("switched_off" set).
void tell_switched_off(const std::shared_ptr<runtime::AppHandle>& app, const std::string& id,
                       ::quorva::downloads::job::Origin origin, ::quorva::downloads::queue::SlotStatus status,
                       std::string_view off);

std::string entries_json(const std::vector<InstallQueueEntryDto>& entries);

}  // namespace quorva::ipc::commands::models::install_queue
