#pragma once
// Bringing back an image download kept in the state file: a catalog file (kind "civitai"), whose job is built
// again from the entry (the catalog's numbers, the file's name and address, the sidecar record), or a hub
// image model or LoRA (kind "hub_image"), whose job is built again from its reference on the hub of this run.
// Either is built under the current folders, checked to be the file the entry names, and put back into the
// queue as paused with the image install's callback, so its row, its Resume (held while its source is
// switched off) and its end work as they did before the exit. Nothing is fetched and nothing is written.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "downloads/job.hpp"
#include "downloads/persistence.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images::asset_restore {

// Whether the restore takes entries of this kind.
bool restores(std::string_view kind);

// Restores one entry of a kind it takes; `hub` is where hub files are fetched from in this run. True when
// it was queued (its paused event sent), false when skipped (logged).
boost::asio::awaitable<bool> restore_entry(std::shared_ptr<runtime::AppHandle> app,
                                           std::shared_ptr<state::AppState> state, llm::Endpoints hub,
                                           ::quorva::downloads::persistence::PausedEntry entry);

// The job of a lost entry of a kind it takes, as that kind's builder makes it of the entry's facts under this
// run's folders and hub, whatever id and target the entry names; none when they build none. Nothing is
// queued.
boost::asio::awaitable<std::shared_ptr<const ::quorva::downloads::job::DownloadJob>> job_of_lost(
    std::shared_ptr<state::AppState> state, llm::Endpoints hub, ::quorva::downloads::persistence::PausedEntry entry);

}  // namespace quorva::ipc::commands::images::asset_restore
