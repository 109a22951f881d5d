#pragma once
// The vision projector of a model already installed ("download_mmproj_for_installed"): looked up in the
// repository its sidecar names, downloaded with progress events, recorded in the sidecar, and the server
// restarted when it serves this model. Answers once the projector is in place or the attempt failed.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ipc/command_list.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::models::late_mmproj {

// null, or "invalid_input" (argument refused, no such model, no sidecar, no valid repository recorded) or
// "io_error" (no projector added, or the sidecar could not be written), each after its
// "mmproj_install:failed" event.
boost::asio::awaitable<Outcome> download_mmproj_for_installed(std::shared_ptr<runtime::AppHandle> app,
                                                              std::shared_ptr<state::AppState> state,
                                                              std::string model_id, llm::Endpoints hub);

}  // namespace quorva::ipc::commands::models::late_mmproj
