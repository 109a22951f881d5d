#pragma once
// Installing a language model from the hub, the window's way: the reference check of install_model, the
// enqueue task and the event callback that turns the queued download's events into window events.
//
// One callback serves a fresh install and a download restored from the state file: it keeps the hint of the
// last classified write failure (reported with the next failure) and the last progress (reported by a
// pause), and starts the finalisation once the file is complete. It is called on the transfer thread and,
// for a pause or the cancellation of a paused entry, under the queue lock: it never takes that lock and never
// waits for anything but its own short mutex.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/types.hpp"
#include "ipc/types.hpp"
#include "llm/backend_error.hpp"
#include "llm/endpoints.hpp"
#include "operations/models/download.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::models::install {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::models";
using CheckedReference = operations::models::ModelReference;

// install_model's check of "repoOrUrl" (operations::models::check_reference) with the hub switched on;
// invalid_input otherwise.
std::expected<CheckedReference, IpcError> check_reference(std::string_view repo_or_url, bool hf_api_enabled);

// The reason code of an install event for an install error.
std::string_view reason_for(operations::models::InstallError error);

// The reason and hint of "model_install:failed" when the enqueue itself failed.
struct EnqueueFailure {
  std::string reason;
  std::optional<std::string> hint;
};
EnqueueFailure enqueue_failure(operations::models::InstallError error, std::string_view model_ref);

// The per-install cells the callback shares with whoever made it.
struct InstallCells {
  std::mutex mutex;
  std::optional<std::string> write_failure;  // the hint of the last classified write failure
  std::uint64_t downloaded = 0;              // the last progress with a known total (a restored entry:
  std::uint64_t total = 0;                   // its saved count, 0)
};

// Starts the finalisation of a complete file and returns at once.
using Finisher = std::function<void(std::string id, std::string model_ref, std::filesystem::path target,
                                    bool want_mmproj)>;

// A Finisher that spawns models::finalize::finalize_install on `executor`; `hub` is where it looks for the
// projector.
Finisher spawn_finalisation(boost::asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                            std::weak_ptr<state::AppState> state, llm::Endpoints hub);

struct CallbackContext {
  std::shared_ptr<runtime::AppHandle> app;
  std::string id;
  std::string model_ref;
  std::filesystem::path target;  // the job's target, handed to the finalisation
  bool want_mmproj = true;
  std::shared_ptr<InstallCells> cells = std::make_shared<InstallCells>();
  Finisher finish;
};

::quorva::downloads::types::JobEventCallback make_event_callback(CallbackContext context);

// A Finisher of a row a phone started, whoever resumed it: operations::models::finish_phone_install on
// `executor` (the projector the phone named, the sidecar, "model_added"; no test run, nothing activated), then
// the window's done event, or its failed event with the phone's reason, and `finished` told the outcome.
Finisher phone_finisher(boost::asio::any_io_executor executor, std::shared_ptr<runtime::AppHandle> app,
                        std::weak_ptr<state::AppState> state, std::optional<std::string> projector_ref,
                        std::function<void(bool installed)> finished);

// The callback of a row a phone started: the window's events, as of its own rows, and the phone's finishing.
// `downloaded`/`total`: a restored row's saved counts.
::quorva::downloads::types::JobEventCallback phone_row_callback(boost::asio::any_io_executor executor,
                                                                std::shared_ptr<runtime::AppHandle> app,
                                                                std::weak_ptr<state::AppState> state,
                                                                operations::models::PhoneRow row,
                                                                std::uint64_t downloaded = 0, std::uint64_t total = 0);

// install_model: checks the reference, emits "model_install:queued", starts the enqueue task and answers
// the install id as a JSON string. A model whose download the queue holds paused (restored or not) is
// resumed instead (its switch permitting); one whose download waits or runs answers install_in_progress.
boost::asio::awaitable<std::expected<std::string, IpcError>> install_model(
    std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> state, std::string repo_or_url,
    std::optional<std::string> expected_sha256, std::optional<bool> download_mmproj, llm::Endpoints endpoints);

}  // namespace quorva::ipc::commands::models::install
