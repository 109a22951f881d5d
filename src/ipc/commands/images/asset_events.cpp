#include "ipc/commands/images/asset_events.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "diagnostics/log.hpp"
#include "image/events.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"

namespace quorva::ipc::commands::images::asset_events {
namespace {
namespace types = downloads::types;
namespace events = install_events;

struct Handler {
  std::shared_ptr<CallbackOptions> o;
  // The hint of the last classified write failure, reported with the next failure.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> last_write_hint = std::make_shared<std::optional<std::string>>();

  void operator()(const types::event::Progress& p) const {
    if (p.total == 0) return;
    events::InstallProgressPayload payload{o->install_id, p.downloaded, p.total, std::nullopt, p.bytes_per_second};
    if (!p.stage.empty()) payload.stage = std::string(p.stage);
    emit(o->app, o->names.progress, payload.to_json());
  }

  void operator()(const types::event::WriteFailureClassified& w) const {
    log::warn(o->log_target, o->write_failure_message, {{"kind", types::name(w.cls)}});
    std::lock_guard lock(*mutex);
    if (w.hint.empty()) last_write_hint->reset();
    else *last_write_hint = w.hint;
  }

  void operator()(const types::event::ResumedFromStart&) const {}

  void operator()(const types::event::State& s) const {
    switch (s.state) {
      case types::JobState::Completed: {
        storage::json::Writer w;
        w.begin_object().key("id").string(o->install_id).end_object();
        emit(o->app, o->names.done, w.take());
        if (o->on_completed) o->on_completed();
        return;
      }
      case types::JobState::Failed: {
        std::optional<std::string> hint;
        {
          std::lock_guard lock(*mutex);
          hint = std::exchange(*last_write_hint, std::nullopt);
        }
        events::InstallFailedPayload payload{o->install_id, hint ? "io" : "pull_failed", std::move(hint)};
        emit(o->app, o->names.failed, payload.to_json());
        return;
      }
      case types::JobState::Cancelled:
        emit(o->app, o->names.failed, events::InstallFailedPayload{o->install_id, "cancelled", std::nullopt}.to_json());
        return;
      default: return;
    }
  }
};

}  // namespace

EventNames EventNames::for_kind(bool is_lora) {
  using image::events::InstallStep;
  const auto name = [is_lora](InstallStep step) {
    return std::string(image::events::asset_install(is_lora, step));
  };
  return {name(InstallStep::progress), name(InstallStep::done), name(InstallStep::failed)};
}

downloads::types::JobEventCallback make_callback(CallbackOptions options) {
  Handler handler{std::make_shared<CallbackOptions>(std::move(options))};
  return [handler = std::move(handler)](types::JobEvent event) { std::visit(handler, event); };
}

void emit_enqueue_failed(const std::shared_ptr<runtime::AppHandle>& app, const EventNames& names,
                         std::string_view install_id, std::string_view reason) {
  emit(app, names.failed,
       events::InstallFailedPayload{std::string(install_id), std::string(reason), std::nullopt}.to_json());
}

}  // namespace quorva::ipc::commands::images::asset_events
