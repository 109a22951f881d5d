/*
 * Answers a phone's reads and changes of the director settings and works out whether the director
 * model fits into graphics memory beside the active one. A successful answer carries what
 * load_with_fallback returns, which looks the stored model id up on disk again and clears it if no
 * file is found. A change is checked, saved through the application state, read back, answered,
 * and only then followed by a status broadcast. Settings are copied out under a short read lock,
 * and model lookups and file sizes run through runtime::blocking, so that lock is not held while
 * they wait.
 */
#include "network/bridge/handlers/director.hpp"

#include <sys/stat.h>

#include <functional>
#include <limits>

#include "diagnostics/log.hpp"
#include "llm/engine.hpp"
#include "llm/vram_probe.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/router.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::director {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using llm::server::sidecar::ModelPlaces;

namespace {

// Copies the value and drops the read lock when this coroutine ends, so callers work on a snapshot
// and hold no lock across their later awaits. Two calls may therefore see different values.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

std::uint64_t size_mib(const ModelPlaces& places, const std::string& id) {
  const auto path = llm::server::sidecar::resolve_model_path(places, id);
  if (!path) return 0;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return 0;
  // Whole MiB, rounded down: 5,000,000 bytes give 4, and a file under 1,048,576 bytes gives 0, the
  // same as a missing one.
  return static_cast<std::uint64_t>(st.st_size) / (1024 * 1024);
}

// Pins an overflowing sum at the largest value; a wrapped one would be small and could pass as
// fitting in decide_load_reason.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

asio::awaitable<std::optional<fs::path>> resolve(const BridgeRuntimeContext& context, const std::string& id) {
  const auto settings = co_await read_copy(context.settings);
  co_return co_await runtime::blocking(
      [&] { return llm::server::sidecar::resolve_model_path(ModelPlaces::of(settings), id); });
}

void log_view(std::string_view message, const DirectorSettingsView& view) {
  log::info(kTarget, message,
            {{"has_id", view.director_model_id.has_value()},
             {"max", view.max_personas_override.value_or(0)},
             {"mode", config::to_string(view.mode)}});
}

// What one "director_settings_set" asks for; an unset member leaves the setting as it is.
struct Change {
  // Two layers: the outer one is unset when the key was missing from the frame, and an empty inner
  // one means the setting is to be cleared.
  std::optional<std::optional<std::string>> director_model_id;
  std::optional<std::optional<std::uint32_t>> max_personas_override;
  std::optional<config::DirectorMode> mode;

  void apply(config::DirectorSettings& d) const {
    if (director_model_id) d.director_model_id = *director_model_id;
    if (max_personas_override) d.max_personas_override = *max_personas_override;
    if (mode) d.mode = *mode;
  }

  static Change read(const json& frame) {
    Change c;
    // A string sets the id; null or another type clears it. Only a frame without the key leaves it
    // alone.
    if (const auto it = frame.find("director_model_id"); it != frame.end())
      c.director_model_id = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    if (const auto it = frame.find("max_personas_override"); it != frame.end()) {
      // Null, -1 or 2.5 is not an unsigned number, so each clears the override instead of being
      // refused.
      if (it->is_number_unsigned())
        c.max_personas_override = static_cast<std::uint32_t>(it->get<std::uint64_t>());
      else
        c.max_personas_override = std::optional<std::uint32_t>();
    }
    // Unlike the two above, a bad mode is ignored: parse_mode gives none for "Auto", and the
    // stored mode stays.
    if (const auto it = frame.find("mode"); it != frame.end() && it->is_string())
      c.mode = parse_mode(it->get_ref<const std::string&>());
    return c;
  }
};

}  // namespace

std::optional<config::DirectorMode> parse_mode(std::string_view text) {
  if (text == "auto") return config::DirectorMode::auto_;
  if (text == "manual") return config::DirectorMode::manual;
  return std::nullopt;
}

json DirectorSettingsView::to_json() const {
  json j = json::object();
  j["director_model_id"] = director_model_id ? json(*director_model_id) : json(nullptr);
  j["max_personas_override"] = max_personas_override ? json(*max_personas_override) : json(nullptr);
  j["mode"] = config::to_string(mode);
  return j;
}

asio::awaitable<DirectorSettingsView> load_with_fallback(const BridgeRuntimeContext& context) {
  const auto settings = co_await read_copy(context.settings);
  DirectorSettingsView view;
  view.director_model_id = settings.director_settings.director_model_id;
  view.max_personas_override = settings.director_settings.max_personas_override;
  view.mode = settings.director_settings.mode;
  if (!view.director_model_id) co_return view;
  // Copied before the view is reset below, since the clearing lambda compares with it and runs
  // later, through change_settings.
  const std::string stale = *view.director_model_id;
  if (co_await resolve(context, stale)) co_return view;

  view.director_model_id.reset();
  view.fell_back = true;
  // Without a state, or when the save fails, the caller still gets the view with the id cleared;
  // the clearing is then tried again on the next load.
  if (auto state = context.state.lock()) {
    // Only the id found missing is cleared: a new one stored meanwhile stays.
    std::function<void(config::DesktopSettings&)> clear = [&stale](config::DesktopSettings& s) {
      if (s.director_settings.director_model_id == stale) s.director_settings.director_model_id.reset();
    };
    auto saved = co_await state->change_settings(std::move(clear));
    if (!saved) log::debug(kTarget, "director fallback not saved", {{"error", saved.error()}});
  }
  co_return view;
}

std::pair<std::uint64_t, std::uint64_t> sizes_for(const ModelPlaces& places, const std::optional<std::string>& active,
                                                  const std::optional<std::string>& director) {
  const std::uint64_t active_mib = active ? size_mib(places, *active) : 0;
  const std::uint64_t director_mib = (!director || director == active) ? 0 : size_mib(places, *director);
  return {active_mib, director_mib};
}

std::string_view decide_load_reason(bool same_as_active, std::uint64_t active_mib, std::uint64_t director_mib,
                                    std::optional<std::uint64_t> free_mib) {
  // A size of 0 ends here too, as sizes_for reports an absent or equal director id that way.
  if (same_as_active || director_mib == 0) return "same_as_active";
  if (!free_mib) return "unknown_vram";
  // With 5000 and 4000 MiB the need is 5000 + 4000 + 1024 = 10024: 12000 free gives "concurrent",
  // 10000 free gives "insufficient_vram". An exact fit counts as fitting.
  const auto needed = saturating_add(saturating_add(active_mib, director_mib), kSafetyMarginMib);
  return needed <= *free_mib ? "concurrent" : "insufficient_vram";
}

asio::awaitable<json> build_director_status_frame(const BridgeRuntimeContext& context) {
  const auto active = co_await read_copy(context.active_llm_model_id);
  const auto view = co_await load_with_fallback(context);
  const std::optional<std::string> director = view.director_model_id ? view.director_model_id : active;
  const bool same_as_active = !view.director_model_id || view.director_model_id == active;

  llm::Endpoints tools;
  if (auto state = context.state.lock()) tools = state->engine_record().installer.hardware;
  std::string field = "memory.free";
  // Read before tools is moved from, because the arguments of one call are evaluated in no fixed
  // order.
  const auto timeout = tools.gpu_query_timeout;
  const auto free_mib = co_await llm::vram_probe::query_nvidia_smi(std::move(field), timeout, std::move(tools));

  // A fresh copy, because load_with_fallback returns only the director part and the model places
  // are needed here.
  const auto settings = co_await read_copy(context.settings);
  const auto [active_mib, director_mib] =
      co_await runtime::blocking([&] { return sizes_for(ModelPlaces::of(settings), active, director); });
  const auto reason = decide_load_reason(same_as_active, active_mib, director_mib, free_mib);

  json frame = json::object();
  frame["type"] = "director_status";
  frame["verb"] = "director_status";
  frame["request_id"] = nullptr;
  frame["active_model"] = active ? json(*active) : json(nullptr);
  frame["director_model"] = director ? json(*director) : json(nullptr);
  frame["concurrent"] = reason == "concurrent";
  frame["vram_free_mib"] = free_mib ? json(*free_mib) : json(nullptr);
  frame["load_reason"] = reason;
  frame["mode"] = config::to_string(view.mode);
  frame["max_personas_override"] = view.max_personas_override ? json(*view.max_personas_override) : json(nullptr);
  co_return frame;
}

// Phones get the frame first; the window is skipped while it has no handle. For the window the
// JSON is dumped with invalid UTF-8 replaced, because the default handling would throw.
asio::awaitable<void> broadcast_director_status(BridgeRuntimeContext context) {
  const auto frame = co_await build_director_status_frame(context);
  (void)context.peer_broadcast.send(frame);
  if (!context.app_handle) co_return;
  const auto handle = context.app_handle->get();
  if (!handle || !*handle) co_return;
  (void)(*handle)->emit(events::kDirectorStatusChanged,
                        frame.dump(-1, ' ', false, json::error_handler_t::replace));
}

asio::awaitable<framing::Result<>> handle_director_settings_get(router::Request request) {
  const auto view = co_await load_with_fallback(request.context);
  if (view.fell_back)
    log::warn(kTarget,
              "director_settings_get: director model id no longer resolves on disk; silently reverted to "
              "active-model fallback");
  log_view("director_settings_get reply", view);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "director_settings_get_reply", view.to_json()));
}

asio::awaitable<framing::Result<>> handle_director_settings_set(router::Request request) {
  const auto& context = request.context;
  const auto& rid = request.request_id;
  auto refuse = [&](std::string_view reason) {
    return framing::push_json(request.outbound, reply::err_reason(rid, "director_settings_set_error", reason));
  };
  const Change change = Change::read(request.frame);
  if (change.director_model_id && *change.director_model_id) {
    const std::string& id = **change.director_model_id;
    // Checked before saving; otherwise the load after the save would clear the id again and the
    // phone would get a success reply without its model.
    if (!co_await resolve(context, id)) {
      log::warn(kTarget, "director_settings_set: director_model_id does not resolve on disk", {{"id_len", id.size()}});
      co_return co_await refuse("model_not_found");
    }
  }
  auto state = context.state.lock();
  if (!state) {
    log::warn(kTarget, "director_settings_set: persist failed", {{"error", "no application state"}});
    co_return co_await refuse("io");
  }
  std::function<void(config::DesktopSettings&)> apply = [&change](config::DesktopSettings& s) {
    change.apply(s.director_settings);
  };
  auto saved = co_await state->change_settings(std::move(apply));
  // Lets go of the state before the awaits below, so this request does not keep it alive while
  // frames are sent.
  state.reset();
  if (!saved) {
    log::warn(kTarget, "director_settings_set: persist failed", {{"error", saved.error()}});
    co_return co_await refuse("io");
  }
  // Read back rather than echoed from the request, so the reply shows ignored or cleared values as
  // they now stand.
  const auto view = co_await load_with_fallback(context);
  log_view("director_settings_set ok", view);
  auto replied = co_await framing::push_json(request.outbound,
                                             reply::ok(rid, "director_settings_set_reply", view.to_json()));
  if (!replied) co_return replied;
  co_await broadcast_director_status(context);
  co_return framing::Result<>{};
}

void add_routes(router::RouteList& routes) {
  routes.add("director_settings_get", &handle_director_settings_get);
  routes.add("director_settings_set", &handle_director_settings_set);
}

}  // namespace quorva::network::bridge::handlers::director
