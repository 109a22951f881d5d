#pragma once
// What happens to a language-model download once its file is complete. For now it only tells the window
// that the install is done; the projector fetch, the sidecar record and the test run come in here later.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::models::finalize {

// `target` is where the job put the file; `want_mmproj` asks for the repository's vision projector.
// `state` may be gone when the application is shutting down.
boost::asio::awaitable<void> finalize_install(std::shared_ptr<runtime::AppHandle> app,
                                              std::weak_ptr<state::AppState> state, std::string id,
                                              std::string model_ref, std::filesystem::path target,
                                              bool want_mmproj);

}  // namespace quorva::ipc::commands::models::finalize
