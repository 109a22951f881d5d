#pragma once
// What happens to a language-model download once its file is complete: the repository's vision projector
// fetched when asked and when there is one, the install recorded in the model's sidecar, the server that
// serves this very file restarted when a projector was added, a test run of the file on a server of its own
// unless a model is active, then "model_install:done" (and "model_install:warning" when the test run failed;
// the file always stays).
//
// Locks, in this order: the projector lock from the projector fetch to the end, then the engine's switch
// lock from the active-model check through the test run (the watcher stands aside meanwhile, so it never
// loads a model beside the test server), and by a restart through its readiness wait.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/backend_error.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::models::finalize {

// `target` is where the job put the file (not recomputed from the settings, whose folder may have changed
// meanwhile); `want_mmproj` asks for the repository's vision projector, looked up on `hub`. `state` may be
// gone when the application is shutting down.
boost::asio::awaitable<void> finalize_install(std::shared_ptr<runtime::AppHandle> app,
                                              std::weak_ptr<state::AppState> state, std::string id,
                                              std::string model_ref, std::filesystem::path target,
                                              bool want_mmproj, llm::Endpoints hub = {});

// Restarts llama-server on `model_path` when that is the file it serves, so it loads the projector the
// sidecar now names. Logged; changes no engine status. A failed start leaves the slot empty and no running
// path.
boost::asio::awaitable<void> respawn_active_if_path_matches(std::shared_ptr<state::AppState> state,
                                                            std::filesystem::path model_path);

struct SmokeWarning {
  std::string reason;
  std::optional<std::string> hint;
  friend bool operator==(const SmokeWarning&, const SmokeWarning&) = default;
};
// The reason and hint of "model_install:warning" for a failed test run of the file named `file_name`.
SmokeWarning smoke_warning(const llm::BackendError& error, std::string_view file_name);

}  // namespace quorva::ipc::commands::models::finalize
