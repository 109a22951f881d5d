#pragma once
// The language models the desktop has, and the switch of the one its llama-server serves: one operation
// each for the window and the phones, through llm::engine::swap.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "llm/backend.hpp"
#include "llm/engine.hpp"
#include "llm/server/errors.hpp"
#include "operations/context.hpp"
#include "operations/models/install.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::models {

// Built by the application state (AppState::models_context), the same for both doors.
struct ModelsContext {
  runtime::SharedRw<config::DesktopSettings> settings;
  SettingsWriter write_settings;
  llm::LlmBackendCell llm_backend;
  llm::engine::EngineContext engine;
  llm::engine::EngineOptions engine_options;
  runtime::AppHandleCell window;
  // When the last phone-asked restart began (llm::engine::swap_stamp).
  runtime::SharedCounter swap_stamp;
};

// ---- list_models ----

struct ModelList {
  std::vector<llm::ModelInfo> models;  // the backend's list; empty without a backend or when it failed
  std::optional<std::string> active;
};

boost::asio::awaitable<ModelList> list_models(const ModelsContext& context);

// ---- set_active_model ----

struct SetActive {
  std::string id;  // checked by the door
  Door door = Door::window;
  // The window's own handle, told of the statuses (the window door); none: the shell's once it is set.
  std::shared_ptr<runtime::AppHandle> window;
  std::optional<std::string> request_id;  // the phone's, for its log line
};

enum class SwitchError {
  not_found,     // the id names no model file
  busy,          // phone door: another switch holds the engine, or one began less than 10 s ago
  cancelled,     // an unload or a removal ended the load
  spawn_failed,  // the server did not start
  unservable,    // the file cannot serve: refused, the running model still serves
  load_failed,   // the new server exited before it was ready: the previous model comes back
  timed_out,     // alive, not ready in time
  no_state,      // the application is shutting down
};

struct SwitchFailed {
  SwitchError kind = SwitchError::spawn_failed;
  // unservable, load_failed: the failure's code and the sentence for the user.
  llm::server::errors::StartFailure cause;

  SwitchFailed(SwitchError k, llm::server::errors::StartFailure c = {}) : kind(k), cause(std::move(c)) {}
};

// The window waits for a switch in progress; a phone is refused at once (busy) and also while the swap stamp
// is young. On success the settings name the model before another switch may begin. Statuses are published
// as the switch goes; telling the phones and the window is the door's moment (announce).
boost::asio::awaitable<std::expected<void, SwitchFailed>> set_active_model(const ModelsContext& context,
                                                                           SetActive request);

// The change told: the phones ("active_model_changed") and the director status; the phone door's also the
// window ("settings:active-model-changed"), whose own page made the change in the window door's case.
boost::asio::awaitable<void> announce(const ModelsContext& context, const SetActive& request);

}  // namespace quorva::operations::models
