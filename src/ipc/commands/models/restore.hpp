#pragma once
// Bringing back, once per start, the downloads that were paused when the application last ran: each saved
// language-model entry that still passes the install checks and still has its part file is put back into
// the queue as paused, with the install callback, and announced with "model_install:paused". Nothing is
// started and no file is written; a restored entry waits for resume_install or a cancel.
//
// The state file is the user's to edit, so every entry is held to what install_model accepts: a valid
// repository and file path, and an id that is the reference's install id. An entry that fails is skipped
// with a warning that names neither the entry nor its id.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "downloads/job.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::models::restore {

// The download job of a checked reference under `id`; nothing when the reference names no target.
using JobMaker = std::function<std::shared_ptr<const ::quorva::downloads::job::DownloadJob>(
    const std::string& model_ref, const std::string& id)>;

// The restore with the hub's language-model job (`endpoints` says where the hub is).
boost::asio::awaitable<void> restore_paused_downloads_on_boot(std::shared_ptr<runtime::AppHandle> app,
                                                              std::shared_ptr<state::AppState> state,
                                                              llm::Endpoints endpoints);

// The reading and checking rules over any job maker; the finalisations of its entries look for projectors
// on `hub` (without one, on no hub at all).
boost::asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                                      std::shared_ptr<state::AppState> state, JobMaker make_job);
boost::asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                                      std::shared_ptr<state::AppState> state, JobMaker make_job,
                                                      llm::Endpoints hub);

}  // namespace quorva::ipc::commands::models::restore
