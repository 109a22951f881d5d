#pragma once
// The window events of an image or LoRA install (hub or catalog) and the job-event callback that makes them
// from the queue's events. The callback runs on the transfer thread (and under the queue lock for a
// cancellation): it only emits, touches its own cells and calls the completion hook, which must return at
// once. A pause (the user's, or a transient failure's with its class and cause) is announced; a restart from
// byte 0 stays silent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/types.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::ipc::commands::images::asset_events {

struct EventNames {
  std::string progress;
  std::string done;
  std::string failed;
  std::string paused;
  // "image_model_install:*" or "image_lora_install:*".
  static EventNames for_kind(bool is_lora);
};

struct CallbackOptions {
  std::shared_ptr<runtime::AppHandle> app;
  std::string install_id;
  EventNames names;
  std::string_view log_target;
  std::string_view write_failure_message;  // the warning of a classified write failure
  std::function<void()> on_completed;      // after the done event; may be empty
  // The queue entry's id, sent as "queue_id" when it differs from `install_id` (a catalog install's).
  std::optional<std::string> queue_id = std::nullopt;
  // The row's name, sent with its progress, done and failed events (a phone's catalog install's, which no page
  // of the window names).
  std::optional<std::string> name = std::nullopt;
};

// The paused event of an entry whose Resume was refused because the settings switch its source off
// (`source` "hub" or "catalog"); the entry is named by its queue id.
void emit_switched_off(const std::shared_ptr<runtime::AppHandle>& app, bool is_lora, std::string_view queue_id,
                       std::uint64_t downloaded, std::uint64_t total, std::string_view source);

downloads::types::JobEventCallback make_callback(CallbackOptions options);

// The failed event of an install whose job could not be built or queued.
void emit_enqueue_failed(const std::shared_ptr<runtime::AppHandle>& app, const EventNames& names,
                         std::string_view install_id, std::string_view reason);

}  // namespace quorva::ipc::commands::images::asset_events
