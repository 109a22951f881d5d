/*
 * Carries one warm-up of the resident image server from its first announcement to its last.
 * `run_warm_up` owns its task and takes one of two paths: a teardown when no model is named,
 * otherwise a look-up of program and model file, a check of the activation epoch, then the load.
 * Each exit goes through `succeeded` or `failed`, so phones that were told "warming" also get a
 * closing state and the window gets the matching event.
 */
#include "operations/image_warm.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "image/events.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::operations::image_warm {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace supervisor = image::runner::server_supervisor;
using supervisor::ImageWarmState;

void emit(const std::shared_ptr<runtime::AppHandle>& window, std::string_view event, std::string payload) {
  if (window) (void)window->emit(event, std::move(payload));
}

// A task without a model id sends the phones nothing, so a teardown is seen by the window alone.
void tell_phones(const WarmTask& t, ImageWarmState state) {
  if (t.model_id) broadcast_image_warm_changed(t.peers, *t.model_id, state);
}

void succeeded(const WarmTask& t) {
  emit(t.window, image::events::kModelWarmProgress, progress_payload(t.model_id, "warm"));
  tell_phones(t, ImageWarmState::warm);
}

// The reason code reaches only the log: the window gets the bare stage "failed", and the phones
// fall back to idle.
void failed(const WarmTask& t, std::string_view code) {
  emit(t.window, image::events::kModelWarmFailed, progress_payload(t.model_id, "failed"));
  tell_phones(t, ImageWarmState::idle);
  log::info(t.log_target,
            "resident image-server warm did not complete (binary absent / timeout) \xE2\x80\x94 CLI lane will be used",
            {{"target", t.short_target}, {"reason", code}});
}

}  // namespace

void broadcast_image_warm_changed(const runtime::PeerBroadcast& peers, std::string_view model_id,
                                  ImageWarmState state) {
  nlohmann::json message = nlohmann::json::object();  // keys in ascending order
  message["model_id"] = std::string(model_id);
  message["type"] = "image_model_warm_changed";
  // True for the warm state alone; warming and idle both give false, and `warm_state` is what
  // tells them apart.
  message["warm"] = state == ImageWarmState::warm;
  message["warm_state"] = std::string(to_string(state));
  (void)peers.send(std::move(message));
}

std::string progress_payload(const std::optional<std::string>& model_id, std::string_view stage) {
  storage::json::Writer w;
  w.begin_object().key("model_id").string_or_null(model_id).key("stage").string(stage).end_object();
  return w.take();
}

asio::awaitable<void> run_warm_up(WarmTask t) {
  tell_phones(t, ImageWarmState::warming);
  if (!t.model_id) {
    co_await supervisor::teardown(t.image);
    succeeded(t);
    co_return;
  }
  const auto paths = t.context.settings.download_paths;
  const std::string id = *t.model_id;
  struct Found {
    bool program = false;
    std::optional<std::pair<fs::path, image::state::ImageModelKind>> model;
  };
  // The look-ups run through `blocking` and borrow `paths`, `id` and the task, which stay valid
  // because this coroutine is suspended until they return.
  const auto found = co_await runtime::blocking([&] {
    Found f;
    f.program = supervisor::discover_server_binary(*t.image).has_value();
    // Looked up only when the program exists, so with both missing the task ends as "warm" and not
    // as "model_not_found".
    if (f.program) f.model = supervisor::resolve_model_for_warm(paths, id);
    return f;
  });
  // Without the program there is nothing to preload: generations take the one-shot lane.
  if (!found.program) {
    succeeded(t);
    co_return;
  }
  if (!found.model) {
    failed(t, "model_not_found");
    co_return;
  }
  // Checked with no wait before the warm takes its own reading of the epoch, so a clear that came after the
  // activation can never be followed by a server loaded for it.
  if (t.activation_epoch && t.image->server.activation_epoch.load() != *t.activation_epoch) {
    failed(t, "cancelled");
    co_return;
  }
  // Placed after the look-ups and the epoch check, so none of the early exits gets this far.
  supervisor::begin_warming(*t.image, id);
  emit(t.window, image::events::kModelWarmProgress, progress_payload(t.model_id, "warming"));
  auto warmed = co_await supervisor::warm_for_model(t.image, id, found.model->first, found.model->second,
                                                    t.running_llm_path, t.context);
  if (warmed) succeeded(t);
  else failed(t, warmed.error().token());
}

}  // namespace quorva::operations::image_warm
