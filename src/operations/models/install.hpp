#pragma once
// Installing a language model from the hub, for the window (through the download queue) and the phones (a
// download of its own). What follows a complete file is one finalisation for both: the projector fetched,
// the install recorded in the sidecar, a server that serves this very file restarted so it loads the
// projector, and, for the window, a test run of the file unless a model is active.
//
// Locks, in this order: the projector lock from the projector fetch to the sidecar write, then the engine's
// switch lock through a restart's readiness wait, and (window) from the active-model check through the test
// run, so the watcher never loads a model beside the test server.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "llm/backend_error.hpp"
#include "llm/endpoints.hpp"
#include "downloads/queue.hpp"
#include "llm/engine.hpp"
#include "llm/server/download.hpp"
#include "operations/models/phone_finishings.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::models {

// What an install works on: built by the application state (AppState::models_install_context), the same
// for both doors.
struct InstallContext {
  runtime::SharedRw<config::DesktopSettings> settings;
  // Where the hub is: the program's hub origins (a test build's own hub).
  llm::Endpoints hub;
  llm::engine::EngineContext engine;
  llm::engine::EngineOptions engine_options;
  // The one download queue: the window's installs run in it, a phone's refuses a target an entry writes.
  downloads::queue::QueueHandle download_queue;
  // Told of each installed model ("model_added").
  runtime::PeerBroadcast phones;
  // The finishing of the rows phones started, which a phone following such a row waits for.
  std::shared_ptr<PhoneFinishings> phone_finishings;
};

// Which door asked: they log under their own targets and differ where their users expect it.
enum class Door {
  window,  // the projector is looked up in the repository; a test run follows unless a model is active
  phone,   // the projector is the reference the phone named; no test run (phones never wait on one)
};

// The hub origins and download folder of an install, from the live settings.
boost::asio::awaitable<llm::server::download::HubContext> hub_of(const InstallContext& context);

// ---- the finalisation of a complete file ----

enum class Projector {
  not_asked,  // the window opted out, the phone named none, or the model hub is switched off
  none,       // the repository has none, or the lookup failed
  fetched,
  failed,  // found but not fetched; never an install failure
};

// The window's reports during the projector fetch (its progress bar); empty for the phone.
struct ProjectorHooks {
  llm::server::download::MmprojStarted started;
  llm::server::download::MmprojProgress progress;
  // Told of the fetch's outcome as soon as it is known, before the sidecar is written.
  std::function<void(Projector)> done;
};

struct Finalize {
  Door door = Door::window;
  std::string install_id;
  std::string model_ref;
  // Where the job put the file (not recomputed from the settings, whose folder may have changed meanwhile).
  std::filesystem::path target;
  bool look_up_projector = false;            // window
  std::optional<std::string> projector_ref;  // phone
  ProjectorHooks hooks;
  // The hub the download used (the phone's install keeps the one it started with); none: from the live
  // settings now.
  std::optional<llm::server::download::HubContext> hub;
};

enum class TestRun {
  skipped,  // phone door, or another model is active
  passed,
  failed,
};

struct Finalized {
  Projector projector = Projector::not_asked;
  TestRun test_run = TestRun::skipped;
  std::optional<llm::BackendError> test_error;  // failed: what the test run said
};

enum class FinalizeError {
  no_target,     // the install has no target file
  file_missing,  // the target is not a regular file (phone door: checked before anything else)
};

boost::asio::awaitable<std::expected<Finalized, FinalizeError>> finalize_install(const InstallContext& context,
                                                                                  Finalize request);

// Restarts llama-server on `model_path` when that is the file it serves, so it loads the projector the
// sidecar now names. Logged under the door's target; changes no engine status. A failed start leaves the
// slot empty and no running path.
boost::asio::awaitable<void> respawn_if_serving(const InstallContext& context, std::filesystem::path model_path,
                                                Door door);

}  // namespace quorva::operations::models
