#pragma once
// The language-model engine status shown to the page and the phones, and the shutdown of the server child.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::engine::status {

enum class EngineStage : std::uint8_t { probing, installing, starting, warming, ready, failed, unloaded };

// "probing", "installing", "starting", "warming", "ready", "failed", "unloaded".
std::string_view to_string(EngineStage stage);

struct EngineStatus {
  // The longest detail kept, in characters.
  static constexpr std::size_t kDetailChars = 400;

  bool ready = false;
  std::uint8_t percent = 0;
  EngineStage stage = EngineStage::probing;
  std::optional<std::string> error;
  std::optional<std::string> detail;
  // The model a failed start was for: its listed id and its file's name. The window's payload only: the
  // phones' frame keeps its eight keys.
  std::optional<std::string> model_id;
  std::optional<std::string> file_name;

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;

  static EngineStatus of(bool ready, std::uint8_t percent, EngineStage stage);
  // No server runs (the cell's first value): not ready, 0 %, probing. Also shown while an image job holds
  // the server stopped.
  static EngineStatus not_running();
  static EngineStatus failed(std::string message);
  // The detail is cut after kDetailChars characters (never inside one) and left out when nothing but white
  // space remains.
  static EngineStatus failed_with_detail(std::string error, std::string detail);
  // This status with the detail, cut and left out as failed_with_detail does (a ready engine's detail says
  // why it serves another model than the one it picked first).
  EngineStatus with_detail(std::string detail) const;
  // This status naming the model it is about (a failed start of a chosen model).
  EngineStatus for_model(std::string id, std::string file) const;

  // The window payload: {"ready","percent","stage","error"(null when absent),"detail","model_id","file_name"
  // (each only when present)}.
  std::string to_json() const;
};

// The phone frame "engine_status_changed": eight keys, "detail" and "model_id" null when absent.
nlohmann::json build_engine_status_frame(const EngineStatus& status, const std::optional<std::string>& model_id);
// The phone frame "active_model_changed".
nlohmann::json build_active_model_changed_event(std::string_view id);

// The slot of the running llama-server child (AppState.llama_server_child).
using ServerChildSlot = std::shared_ptr<runtime::AsyncMutex<std::optional<runtime::process::Child>>>;

// Quit path: waits (blocking this thread) for the slot's lock, takes the child out and, if there was one,
// kills it, reaps it and closes its pipes, all under the lock so no task can start a new server meanwhile.
// Kill and wait failures are ignored. Only for threads outside the async run time (the main thread).
void kill_server_child_blocking(const ServerChildSlot& slot);

}  // namespace quorva::llm::engine::status
