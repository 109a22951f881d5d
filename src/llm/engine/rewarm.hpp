#pragma once
// What the phones' chat requests need of the engine: the status published to the window and the phones,
// and the re-warm of an engine that was unloaded on request.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "llm/engine.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::llm::engine {

// Publishes a status to the window and the phones; nothing while the window's handle is not set.
boost::asio::awaitable<void> set_renderer_engine_status(runtime::AppHandleCell window, const EngineContext& cells,
                                                        EngineStatus status);

// load_failed: the server exited while loading the model (published with its reason).
enum class RewarmOutcome { not_needed, engine_ready, failed, load_failed, busy };

// Restarts an engine that was unloaded on request, on the model's file. Only one caller clears the unloaded
// flag; a caller that finds the switch lock held gets busy without waiting.
boost::asio::awaitable<RewarmOutcome> rewarm_unloaded_for_inference(runtime::AppHandleCell window,
                                                                    const EngineContext& cells,
                                                                    const EngineOptions& options, std::string model_id);

}  // namespace quorva::llm::engine
