#pragma once
// The window events of an image or LoRA install (hub or catalog) and the job-event callback that makes them
// from the queue's events. The callback runs on the transfer thread (and under the queue lock for a
// cancellation): it only emits, touches its own hint cell and calls the completion hook, which must return at
// once. A paused or restarted install stays silent.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "downloads/types.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::ipc::commands::images::asset_events {

struct EventNames {
  std::string progress;
  std::string done;
  std::string failed;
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
};

downloads::types::JobEventCallback make_callback(CallbackOptions options);

// The failed event of an install whose job could not be built or queued.
void emit_enqueue_failed(const std::shared_ptr<runtime::AppHandle>& app, const EventNames& names,
                         std::string_view install_id, std::string_view reason);

}  // namespace quorva::ipc::commands::images::asset_events
