/*
 * Answers the phones' requests about image settings and prompt writing. A handler reads the frame,
 * obtains an operations context or the services from the application state, awaits the operation
 * and pushes one reply to the phone's queue. The two handlers that change settings also announce
 * the change, after their reply is queued. The state is held weakly by the bridge context, so each
 * request has to cope with its absence. The active model id comes from a shared cell that is
 * filled from the settings on first need.
 */
#include "network/bridge/handlers/image_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/image_lora_binding.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/catalog.hpp"
#include "image/curated.hpp"
#include "image/prompt_compose.hpp"
#include "image/runner.hpp"
#include "image/state/capabilities.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/router.hpp"
#include "operations/image_settings.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::network::bridge::handlers::image_settings {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::ImageLoraBinding;
using image::ImageBackendError;
using nlohmann::json;

// Copies the value and lets go of the read lock on return, so callers can wait or do slow work
// without blocking writers.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// A record list as the window's commands write it, as a value for a frame.
template <class T>
json records_json(const std::vector<T>& items) {
  // The records write themselves as text, which is then parsed back into a value; this keeps the
  // phones' field names and formats the same as those of the records' own writer.
  storage::json::Writer w;
  w.begin_array();
  for (const auto& item : items) item.write(w);
  w.end_array();
  return storage::json::to_value(w.take());
}

json id_or_null(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

// The fallback sets `image` alone. The other members keep their defaults, and the handlers that
// use them run on those.
ImageServices services_of(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->image_services();
  // No state (shutting down): an image context of its own.
  return {.image = image::make_context()};
}

namespace ops = operations::image_settings;

// Given to the operations that store or announce a change, so they know it came in from a phone.
constexpr ops::Door kPhone{ops::Door::Kind::phone, kTarget, kShortTarget};

// The operations' context, built by the application state as the window's is; none once the state is gone.
std::optional<ops::Context> image_context(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->image_settings_context();
  return std::nullopt;
}

std::string_view reason(ops::Error error) {
  switch (error) {
    case ops::Error::model_not_installed: return "model_not_found";
    case ops::Error::settings_not_saved: return "io";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // point out a new enumerator without a case.
  return "io";
}

asio::awaitable<framing::Result<>> push(const router::Request& request, json value) {
  co_return co_await framing::push_json(request.outbound, std::move(value));
}

// `reply_type` is the frame's type and `key` the payload field that holds the list, while `name`
// appears only in the log. An empty list is sent like any other.
template <class T>
asio::awaitable<framing::Result<>> push_list(const router::Request& request, std::string_view reply_type,
                                             std::string_view key, std::string_view name, const std::vector<T>& list) {
  json payload = json::object();
  payload[std::string(key)] = records_json(list);
  auto pushed = co_await push(request, reply::ok(request.request_id, reply_type, std::move(payload)));
  if (pushed)
    log::info(kShortTarget, std::string(name) + " reply pushed", {{"count", list.size()}});
  else
    log::warn(kShortTarget, std::string(name) + " reply push failed",
              {{"count", list.size()}, {"error", pushed.error().display()}});
  co_return pushed;
}

}  // namespace

asio::awaitable<std::optional<std::string>> bridge_active_image_model_id(const BridgeRuntimeContext& context) {
  {
    // The inner block ends the read lock before the write lock on the same cell is requested
    // below; still holding it there would make this coroutine wait for itself.
    auto cell = co_await context.active_image_model_id->read();
    if (*cell) co_return *cell;
  }
  const auto settings = co_await read_copy(context.settings);
  // With no model in the settings the cell stays empty, so the next call looks at the settings
  // again.
  if (!settings.active_image_model_id) co_return std::nullopt;
  auto cell = co_await context.active_image_model_id->write();
  *cell = settings.active_image_model_id;
  co_return settings.active_image_model_id;
}

// The context and strings are taken by value, so the coroutine owns them however long the warm-up
// lasts.
asio::awaitable<void> warm_active_image_and_broadcast(BridgeRuntimeContext context, std::string model_id,
                                                      std::optional<std::string> running_llm_path, bool with_window,
                                                      std::optional<std::uint64_t> activation_epoch) {
  // The strong reference is kept until the warm-up has finished, so the state cannot be destroyed
  // under it.
  auto state = context.state.lock();
  if (!state) {
    log::debug(kTarget, "image warm skipped: no application state", {{"target", kShortTarget}});
    co_return;
  }
  std::shared_ptr<runtime::AppHandle> window;
  // Three things must hold for a window to be passed on: it was asked for, the context has a
  // handle cell, and the cell is filled. Otherwise the warm-up gets a null window.
  if (with_window && context.app_handle)
    if (auto handle = context.app_handle->get()) window = *handle;
  ImageWarm warm{std::move(model_id), std::move(running_llm_path), context.peer_broadcast, std::move(window),
                 activation_epoch};
  co_await state->warm_active_image(std::move(warm));
}

// Polls the count of image jobs in flight, as no signal is awaited here. The usual case, a count
// of zero, returns without a log record or a timer.
asio::awaitable<bool> wait_for_llm_swap_to_finish(const BridgeRuntimeContext& context) {
  const auto& counter = *context.image_jobs_in_flight;
  if (counter.load() == 0) co_return true;
  log::info(kShortTarget, "compose_image_prompt: waiting for image-gen swap to finish");
  const auto& limits = endpoints_of(context);
  // A fixed point in time rather than a count of polls, so slow wake-ups do not stretch the limit
  // with every round.
  const auto deadline = std::chrono::steady_clock::now() + limits.compose_swap_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The count is tested before the deadline, so a job that ends during the last sleep still
    // gives true. With a wait of 10 s and a poll of 3 s the tests fall at about 0, 3, 6, 9 and 12
    // s, and the timeout is reported at 12.
    if (counter.load() == 0) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kShortTarget, "compose_image_prompt: swap-wait timed out");
      co_return false;
    }
    timer.expires_after(limits.compose_swap_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Resolves what the active model can do and sends it with the model's id, which is null when none
// is active.
asio::awaitable<framing::Result<>> handle_image_capabilities(router::Request request) {
  const auto& context = request.context;
  const auto model = co_await bridge_active_image_model_id(context);
  const auto settings = co_await read_copy(context.settings);
  const auto services = services_of(context);
  // The weight installs this query may start come from the hub: none while the hub switch is off.
  auto* background = settings.hf_api_enabled ? services.runtime : nullptr;
  // The query runs on the blocking pool to keep the network executor free. The lambda may capture
  // locals by reference because this coroutine waits for its result before going on.
  const auto caps = co_await runtime::blocking([&] {
    return image::state::capabilities_for_active_model(services.image, settings.download_paths, model,
                                                       background);
  });
  const auto& d = caps.defaults;
  log::info(kShortTarget, "image capabilities resolved",
            {{"active_image_model_id", model ? std::string_view(*model) : std::string_view("none")},
             {"width", d.width},
             {"height", d.height},
             {"steps", d.steps},
             {"cfg_scale", d.cfg_scale},
             {"sampler", d.sampler},
             {"scheduler", d.scheduler}});
  json payload = json::object();
  payload["capabilities"] = storage::json::to_value(storage::json::to_compact(caps));
  payload["active_image_model_id"] = id_or_null(model);
  co_return co_await push(request, reply::ok(request.request_id, "image_capabilities_reply", std::move(payload)));
}

// Without an application state the phone still gets a normal reply, with an empty list.
asio::awaitable<framing::Result<>> handle_list_image_models(router::Request request) {
  std::vector<image::state::ImageModelInfo> list;
  if (const auto ops_context = image_context(request.context)) list = co_await ops::list_image_models(*ops_context);
  co_return co_await push_list(request, "list_image_models_reply", "models", "list_image_models", list);
}

asio::awaitable<framing::Result<>> handle_list_loras(router::Request request) {
  std::vector<image::state::LoraInfo> list;
  if (const auto ops_context = image_context(request.context)) list = co_await ops::list_image_loras(*ops_context);
  co_return co_await push_list(request, "list_loras_reply", "loras", "list_loras", list);
}

asio::awaitable<framing::Result<>> handle_list_curated_image_models(router::Request request) {
  const auto list = ops::list_curated_image_models(services_of(request.context).civitai);
  log::info(kTarget, "bridge: list_curated_image_models reply",
            {{"rid", request.request_id ? std::string_view(*request.request_id) : std::string_view("-")},
             {"count", list.size()}});
  json payload = json::object();
  payload["models"] = records_json(list);
  co_return co_await push(request,
                          reply::ok(request.request_id, "list_curated_image_models_reply", std::move(payload)));
}

// Checks the input, stores the list, replies and then announces. The input is judged before the
// state is looked up, so a malformed list is answered with "invalid_input" even while the
// application shuts down.
asio::awaitable<framing::Result<>> handle_set_active_loras(router::Request request) {
  const auto it = request.frame.find("loras");
  // A missing field becomes null and goes through the same reader as a given value, so there is
  // one place that decides what is acceptable.
  const json given_value = it == request.frame.end() ? json(nullptr) : *it;
  auto given = storage::json::read_value(given_value, [](const storage::json::Reader& rd, const storage::json::Node& n) {
    return rd.list(n, [&rd](const storage::json::Node& item) { return ImageLoraBinding::read(rd, item); });
  });
  if (!given)
    co_return co_await push(request, reply::err_reason(request.request_id, "set_active_loras_error", "invalid_input"));
  const auto ops_context = image_context(request.context);
  if (!ops_context)
    co_return co_await push(request, reply::err_reason(request.request_id, "set_active_loras_error", "io"));

  auto stored = co_await ops::set_active_loras(*ops_context, std::move(*given), kPhone);
  if (!stored)
    co_return co_await push(request,
                            reply::err_reason(request.request_id, "set_active_loras_error", reason(stored.error())));
  json payload = json::object();
  // The reply carries the list the operation returned, not the one the phone sent.
  payload["loras"] = ops::bindings_json(*stored);
  auto pushed = co_await push(request, reply::ok(request.request_id, "set_active_loras_reply", std::move(payload)));
  // The reply is queued first, so the phone that asked has its answer before the announcement
  // starts. A failed push leads to no announcement.
  if (pushed) ops::announce_loras(*ops_context, *stored, kPhone);
  co_return pushed;
}

asio::awaitable<framing::Result<>> handle_set_active_image_model(router::Request request) {
  const auto& rid = request.request_id;
  std::optional<std::string> model_id;
  // A missing id, a null and a value that is not a string all reach the operation as "no model";
  // the reply's id comes from the activation it returns.
  if (const auto it = request.frame.find("model_id"); it != request.frame.end() && it->is_string())
    model_id = it->get<std::string>();
  const auto ops_context = image_context(request.context);
  if (!ops_context) co_return co_await push(request, reply::err_reason(rid, "set_active_image_model_error", "io"));

  auto activation = co_await ops::set_active_image_model(*ops_context, std::move(model_id), kPhone);
  if (!activation)
    co_return co_await push(request,
                            reply::err_reason(rid, "set_active_image_model_error", reason(activation.error())));
  json payload = json::object();
  payload["model_id"] = id_or_null(activation->model_id);
  auto pushed = co_await push(request, reply::ok(rid, "set_active_image_model_reply", std::move(payload)));
  if (pushed) ops::announce_activation(*ops_context, *activation, kPhone);
  co_return pushed;
}

// Has the language model write an image prompt. Refusals come in order of cost: empty text at
// once, then a language model still suspended for an image job after the wait, then a failure of
// the composing itself.
asio::awaitable<framing::Result<>> handle_compose_image_prompt(router::Request request) {
  const auto& context = request.context;
  const auto& frame = request.frame;
  // A missing or non-string field reads as empty text, so an absent payload and a blank one meet
  // the same check below, while an absent purpose is passed on empty.
  auto text_of = [&frame](const char* key) -> std::string {
    const auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string payload(diagnostics::text::trim(text_of("payload")));
  std::string purpose = text_of("purpose");
  auto refuse = [&](std::string_view reason) {
    return push(request, reply::err_reason(request.request_id, "compose_image_prompt_error", reason));
  };
  if (payload.empty()) co_return co_await refuse("invalid_input");
  if (!co_await wait_for_llm_swap_to_finish(context)) co_return co_await refuse("llm_suspended_swap");

  // The model and settings are read after the wait, which can be long, so the prompt is composed
  // for what is active now and not for what was active when the request came in.
  auto model = co_await bridge_active_image_model_id(context);
  image::prompt_compose::ComposeContext compose;
  compose.endpoint = services_of(context).engine;
  compose.settings = co_await read_copy(context.settings);
  auto composed = co_await image::prompt_compose::compose_image_prompt_for_active(
      std::move(compose), std::move(model), std::move(payload), std::move(purpose));
  if (!composed) co_return co_await refuse(image::prompt_compose::reason(composed.error()));
  json answer = json::object();
  answer["authored_prompt"] = composed->authored_prompt;
  answer["display_name"] = composed->display_name;
  answer["family"] = composed->family;
  co_return co_await push(request, reply::ok(request.request_id, "compose_image_prompt_reply", std::move(answer)));
}

}  // namespace quorva::network::bridge::handlers::image_settings
