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

struct Cells {
  std::mutex mutex;
  // The hint of the last classified write failure, reported with the next failure or a failure's pause.
  std::optional<std::string> last_write_hint;
  // The last progress, for a pause's counts.
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

struct Handler {
  std::shared_ptr<CallbackOptions> o;
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();

  std::optional<std::string> queue_id() const {
    if (o->queue_id && *o->queue_id != o->install_id) return o->queue_id;
    return std::nullopt;
  }

  void operator()(const types::event::Progress& p) const {
    if (p.total == 0) return;
    {
      std::lock_guard lock(cells->mutex);
      cells->downloaded = p.downloaded;
      cells->total = p.total;
    }
    events::InstallProgressPayload payload{o->install_id, p.downloaded, p.total, std::nullopt, p.bytes_per_second,
                                           queue_id(), o->name};
    if (!p.stage.empty()) payload.stage = std::string(p.stage);
    emit(o->app, o->names.progress, payload.to_json());
  }

  void operator()(const types::event::WriteFailureClassified& w) const {
    log::warn(o->log_target, o->write_failure_message, {{"kind", types::name(w.cls)}});
    std::lock_guard lock(cells->mutex);
    if (w.hint.empty()) cells->last_write_hint.reset();
    else cells->last_write_hint = w.hint;
  }

  void operator()(const types::event::ResumedFromStart&) const {
    std::lock_guard lock(cells->mutex);
    cells->downloaded = 0;
  }

  void operator()(const types::event::State& s) const {
    switch (s.state) {
      case types::JobState::Completed: {
        storage::json::Writer w;
        w.begin_object().key("id").string(o->install_id);
        if (const auto q = queue_id()) w.key("queue_id").string(*q);
        if (o->name) w.key("name").string(*o->name);
        w.end_object();
        emit(o->app, o->names.done, w.take());
        if (o->on_completed) o->on_completed();
        return;
      }
      case types::JobState::Failed: {
        std::optional<std::string> hint;
        {
          std::lock_guard lock(cells->mutex);
          hint = std::exchange(cells->last_write_hint, std::nullopt);
        }
        events::InstallFailedPayload payload{o->install_id, hint ? "io" : "pull_failed", std::move(hint)};
        events::add_failure(payload, s.failure);
        payload.queue_id = queue_id();
        payload.name = o->name;
        emit(o->app, o->names.failed, payload.to_json());
        return;
      }
      case types::JobState::Cancelled: {
        events::InstallFailedPayload payload{o->install_id, "cancelled", std::nullopt};
        payload.queue_id = queue_id();
        payload.name = o->name;
        emit(o->app, o->names.failed, payload.to_json());
        return;
      }
      case types::JobState::Paused: {
        events::InstallPausedPayload payload{o->install_id, 0, 0};
        {
          std::lock_guard lock(cells->mutex);
          // A failure's pause stands where the part file ends, which is where Resume continues; one whose whole
          // file could not be moved in place says why, as a failure would.
          if (s.failure) {
            cells->downloaded = s.failure->kept_bytes;
            payload.hint = std::exchange(cells->last_write_hint, std::nullopt);
          }
          payload.downloaded = cells->downloaded;
          payload.total = cells->total;
        }
        events::add_failure(payload, s.failure);
        payload.queue_id = queue_id();
        emit(o->app, o->names.paused, payload.to_json());
        return;
      }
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
  return {name(InstallStep::progress), name(InstallStep::done), name(InstallStep::failed),
          name(InstallStep::paused)};
}

downloads::types::JobEventCallback make_callback(CallbackOptions options) {
  Handler handler{std::make_shared<CallbackOptions>(std::move(options))};
  return [handler = std::move(handler)](types::JobEvent event) { std::visit(handler, event); };
}

void emit_switched_off(const std::shared_ptr<runtime::AppHandle>& app, bool is_lora, std::string_view queue_id,
                       std::uint64_t downloaded, std::uint64_t total, std::string_view source) {
  events::InstallPausedPayload payload{std::string(queue_id), downloaded, total};
  payload.switched_off = std::string(source);
  emit(app, EventNames::for_kind(is_lora).paused, payload.to_json());
}

void emit_enqueue_failed(const std::shared_ptr<runtime::AppHandle>& app, const EventNames& names,
                         std::string_view install_id, std::string_view reason) {
  emit(app, names.failed,
       events::InstallFailedPayload{std::string(install_id), std::string(reason), std::nullopt}.to_json());
}

}  // namespace quorva::ipc::commands::images::asset_events
