#pragma once
// Bringing back a catalog download kept in the state file (kind "civitai"): its job is built again from the
// entry (the catalog's numbers, the file's name and address, the sidecar record) under the current folders,
// checked to be the file the entry names, and put back into the queue as paused with the image install's
// callback, so its row, its Resume (held while the catalog is switched off) and its end work as they did
// before the exit. Nothing is fetched and nothing is written.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "downloads/persistence.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images::catalog_restore {

// The part file the entry's download writes; none when the entry names no file this program would write.
boost::asio::awaitable<std::optional<std::filesystem::path>> part_file_of(
    std::shared_ptr<state::AppState> state, ::quorva::downloads::persistence::PausedEntry entry);

// Restores one entry; true when it was queued (its paused event sent), false when skipped (logged).
boost::asio::awaitable<bool> restore_entry(std::shared_ptr<runtime::AppHandle> app,
                                           std::shared_ptr<state::AppState> state,
                                           ::quorva::downloads::persistence::PausedEntry entry);

}  // namespace quorva::ipc::commands::images::catalog_restore
