/*
 * Changes the active image model and the active LoRAs, and lists what can be chosen. A change
 * works on a copy of the settings, does its slow checks on the blocking pool, and saves through
 * write_settings; memory and followers are touched only after the save. The set functions return
 * what was stored, and the caller passes that to the matching announce function, which tells the
 * phones and, for a phone's change, the window. Activating a model also starts a warm-up that is
 * not awaited, so a successful answer does not mean the model is loaded.
 */
#include "operations/image_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <filesystem>
#include <utility>

#include "diagnostics/log.hpp"
#include "image/catalog.hpp"
#include "image/events.hpp"
#include "image/runner.hpp"
#include "image/state/capabilities.hpp"
#include "operations/image_warm.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::operations::image_settings {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::ImageLoraBinding;
using image::ImageBackendError;
using nlohmann::json;

// The UTF-8 bytes of an em dash, written as escapes so the text does not depend on the source
// file's encoding.
constexpr std::string_view kDash = "\xE2\x80\x94";

// The guard is released on return, so callers hold no lock while they work. Their copy can go
// stale across an await, which is why the pruning below compares again.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

bool from_phone(Door door) { return door.kind == Door::Kind::phone; }

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// A cleared model is sent as an explicit null, not as a missing field.
json id_or_null(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

// The verdict only picks a warning: the user chose this model and the activation goes on.
void log_budget_verdict(const std::optional<ImageBackendError>& verdict, Door door) {
  if (!verdict) return;
  std::string_view over;
  std::string_view reason;
  // Only the two memory budget kinds are worded as warnings; a verdict of another kind is passed
  // over.
  switch (verdict->kind()) {
    case ImageBackendError::Kind::ImageWarmOomLlmTooLarge:
      over = "VRAM";
      reason = "image_warm_oom_llm_too_large";
      break;
    case ImageBackendError::Kind::ImageWarmOomHostRam:
      over = "host-RAM";
      reason = "image_warm_oom_host_ram";
      break;
    default: return;
  }
  const std::string message =
      from_phone(door)
          ? "activate over " + std::string(over) + " budget via bridge " + std::string(kDash) +
                " proceeding anyway (advisory, user-accepted risk)"
          : "activate over " + std::string(over) + " budget " + std::string(kDash) +
                " proceeding anyway (advisory warning, user-accepted risk)";
  log::warn(door.log_target, message, {{"target", door.short_target}, {"reason", reason}});
}

// "active loras updated" becomes "active loras updated via bridge" for a phone and stays as it is
// for the window.
std::string door_text(std::string_view text, Door door) {
  return from_phone(door) ? std::string(text) + " via bridge" : std::string(text);
}

// A phone's clear only tears the resident server down; every other activation is followed by the window.
std::shared_ptr<runtime::AppHandle> warm_window(const Context& context, const std::optional<std::string>& model_id,
                                                Door door) {
  if (from_phone(door) && !model_id) return nullptr;
  // Null also when there is no window or it holds no handle at the moment; the warm-up task then
  // carries no window.
  if (!context.window) return nullptr;
  const auto handle = context.window->get();
  return handle ? *handle : nullptr;
}

// Nobody awaits the warm-up, so the completion handler is where its failure gets logged. The door
// is captured by value because the handler can run after the caller has returned.
void start_warm_up(asio::any_io_executor executor, image_warm::WarmTask task, Door door) {
  asio::co_spawn(executor, image_warm::run_warm_up(std::move(task)), [door](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (from_phone(door))
        log::error(door.log_target, "image warm-up failed", {{"target", door.short_target}, {"error", ex.what()}});
      else
        log::error(door.log_target, "image warm-up failed", {{"error", std::string(ex.what())}});
    }
  });
}

}  // namespace

// The switch has no default label, so compiler warnings can point out an Error value added without
// a code; the last return covers a value outside the enum.
std::string_view code(Error error) {
  switch (error) {
    case Error::model_not_installed: return "model_not_installed";
    case Error::settings_not_saved: return "settings_not_saved";
  }
  return "settings_not_saved";
}

asio::awaitable<std::expected<Activation, Error>> set_active_image_model(const Context& context,
                                                                         std::optional<std::string> model_id,
                                                                         Door door) {
  // Read before the settings change: a clear saved after this one tears down after this reading.
  const std::uint64_t epoch = context.image->server.activation_epoch.load();
  const auto before = co_await read_copy(context.settings);
  // Clearing the model skips this block: there is nothing to look up and no memory to budget for.
  if (model_id) {
    const bool installed = co_await runtime::blocking([&] {
      for (const auto& m : image::catalog::list_image_models(before))
        if (m.id == *model_id) return true;
      return false;
    });
    if (!installed) co_return std::unexpected(Error::model_not_installed);
    // The budget check takes the running model's path along with the settings copy; its verdict is
    // logged and does not stop the activation.
    const auto running = co_await read_copy(context.running_model_path);
    const auto verdict = co_await runtime::blocking([&] {
      return image::runner::preflight_active_oom(before, *model_id, as_path(running), context.gpu_tools);
    });
    log_budget_verdict(verdict, door);
  }

  // The LoRA listing reads sidecars: done on the blocking pool, and redone under the writer's lock only when
  // the bindings moved meanwhile.
  const auto pruned_before = co_await runtime::blocking(
      [&] { return image::catalog::prune_active_loras_for_model(before, before.active_loras, model_id); });
  bool loras_changed = false;
  std::vector<ImageLoraBinding> stored;
  // Runs inside write_settings on the live settings, which may have moved on from `before`. It
  // writes to this frame's loras_changed and stored, so both are read only after the save has been
  // awaited.
  SettingsChange change = [&](config::DesktopSettings& live) {
    live.active_image_model_id = model_id;
    // With bindings A and B in both the copy and the live settings, the list pruned earlier is
    // used and no listing runs under the lock. If the live ones are now A and C, they are pruned
    // afresh, so C is not lost.
    auto next = live.active_loras == before.active_loras
                    ? pruned_before
                    : image::catalog::prune_active_loras_for_model(live, live.active_loras, model_id);
    // Compared before the assignment below; afterwards the two would be equal and no change would
    // be seen.
    loras_changed = next != live.active_loras;
    live.active_loras = next;
    stored = std::move(next);
  };
  auto saved = co_await context.write_settings(std::move(change));
  // A failed save leaves the cell as it was and starts no warm-up, so memory does not run ahead of
  // the stored settings.
  if (!saved) {
    log::warn(door.log_target, door_text("active image model not saved", door),
              {{"target", door.short_target}, {"error", saved.error().text()}});
    co_return std::unexpected(Error::settings_not_saved);
  }
  {
    // Written only once the save has succeeded. The inner block releases the write guard before
    // the next await.
    auto cell = co_await context.active_image_model_id->write();
    *cell = model_id;
  }
  log::info(door.log_target, door_text("active image model updated", door), {{"target", door.short_target}});

  // Started before either door answers: its first broadcast may reach the phones first.
  const auto running_now = co_await read_copy(context.running_model_path);
  // The values go in by position and must keep the order of WarmTask's fields. model_id is copied
  // since the answer below still needs it, while the saved settings are moved at their last use.
  image_warm::WarmTask task{warm_window(context, model_id, door),
                            model_id,
                            context.phones,
                            as_path(running_now),
                            {std::move(*saved), context.gpu_tools},
                            door.log_target,
                            door.short_target,
                            epoch,
                            context.image};
  const auto executor = co_await asio::this_coro::executor;
  start_warm_up(executor, std::move(task), door);

  Activation activation{std::move(model_id), std::nullopt};
  // Set only when pruning changed the list: A and B cut to A gives a list of A, and a list cut to
  // nothing gives an empty one. An unchanged list leaves it unset.
  if (loras_changed) activation.pruned_loras = std::move(stored);
  co_return activation;
}

void announce_activation(const Context& context, const Activation& activation, Door door) {
  json changed = json::object();
  changed["type"] = "active_image_model_changed";
  changed["model_id"] = id_or_null(activation.model_id);
  tell_phones(context.phones, std::move(changed));
  // Tests whether a list is there, not whether it has entries, so an emptied list is announced as
  // an empty array.
  if (activation.pruned_loras) {
    json loras = json::object();
    loras["type"] = "active_loras_changed";
    loras["loras"] = bindings_json(*activation.pruned_loras);
    tell_phones(context.phones, std::move(loras));
  }
  // The window made its own change; a phone's is shown to it (the pruned LoRAs are not).
  if (from_phone(door)) {
    json event = json::object();
    event["model_id"] = id_or_null(activation.model_id);
    emit_window(context.window, image::events::kActiveImageModelChanged, event);
  }
}

asio::awaitable<std::expected<std::vector<ImageLoraBinding>, Error>> set_active_loras(
    const Context& context, std::vector<ImageLoraBinding> given, Door door) {
  const auto settings = co_await read_copy(context.settings);
  // Validation gets the copied settings on the blocking pool, so no settings lock is held
  // meanwhile.
  auto cleaned = co_await runtime::blocking([&] {
    return image::state::validate_active_loras(context.image, settings, given, context.background);
  });
  // Replaces the stored list whole: a binding absent from `cleaned` is no longer active.
  SettingsChange change = [&cleaned](config::DesktopSettings& live) { live.active_loras = cleaned; };
  auto saved = co_await context.write_settings(std::move(change));
  if (!saved) {
    log::warn(door.log_target, door_text("active loras not saved", door),
              {{"target", door.short_target}, {"error", saved.error().text()}});
    co_return std::unexpected(Error::settings_not_saved);
  }
  log::info(door.log_target, door_text("active loras updated", door),
            {{"target", door.short_target}, {"count", cleaned.size()}});
  // The validated list, not the given one, so that announce_loras tells what was really saved.
  co_return cleaned;
}

void announce_loras(const Context& context, const std::vector<ImageLoraBinding>& loras, Door door) {
  const json list = bindings_json(loras);
  json changed = json::object();
  changed["type"] = "active_loras_changed";
  changed["loras"] = list;
  tell_phones(context.phones, std::move(changed));
  if (from_phone(door)) {
    // The window's event carries no type field, since its name already tells what changed.
    json event = json::object();
    event["loras"] = list;
    emit_window(context.window, image::events::kActiveLorasChanged, event);
  }
}

asio::awaitable<std::vector<image::state::ImageModelInfo>> list_image_models(const Context& context) {
  // The listing works on this copy, so a slow folder does not hold up a settings change.
  const auto settings = co_await read_copy(context.settings);
  co_return co_await runtime::blocking([&] { return image::catalog::list_image_models(settings); });
}

asio::awaitable<std::vector<image::state::LoraInfo>> list_image_loras(const Context& context) {
  const auto settings = co_await read_copy(context.settings);
  co_return co_await runtime::blocking([&] { return image::catalog::list_loras(settings); });
}

std::vector<image::curated::CuratedImageModel> list_curated_image_models(const civitai::Endpoints& catalog) {
  return image::curated::list(catalog);
}

// Each binding writes itself, which keeps its field names in one place; the written text is then
// turned into a json value. An empty list becomes an empty array.
json bindings_json(const std::vector<ImageLoraBinding>& loras) {
  storage::json::Writer w;
  w.begin_array();
  for (const auto& binding : loras) binding.write(w);
  w.end_array();
  return storage::json::to_value(w.take());
}

}  // namespace quorva::operations::image_settings
