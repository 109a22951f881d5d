/*
 * Starts a phone's generation as a detached stream task and, for a phone that comes back, sends
 * the buffered tokens again. A start passes its gates in order: a backend, a chosen model, an
 * engine that is loaded and answering; the first gate that fails sends an error code and ends the
 * request. Only after the last gate is the cancel flag registered and the task spawned. The two
 * handlers meet in context.generate_replays, which the stream task fills and a resume reads under
 * its lock. Shared cells are copied out, so no lock is held while a probe, a load or a send is
 * awaited.
 */
#include "network/bridge/handlers/runtime_settings/generate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "diagnostics/log.hpp"
#include "llm/engine/slot.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "llm/engine/rewarm.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/handlers/runtime_settings/generate/pump.hpp"
#include "network/bridge/handlers/runtime_settings/generate/sampling_merge.hpp"
#include "network/bridge/handlers/runtime_settings/parsing.hpp"
#include "network/paired_devices.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

asio::awaitable<framing::Result<>> refuse(const router::Request& request, std::string_view code) {
  co_return co_await framing::push_json(request.outbound, reply::err_message(request.request_id, code));
}

// The context size the running server was given for the model; 0 when the model's file is not found.
asio::awaitable<std::uint32_t> running_ctx(const config::DesktopSettings& settings, const std::string& model_id) {
  co_return co_await runtime::blocking([&]() -> std::uint32_t {
    const auto path = llm::server::sidecar::resolve_model_path(llm::server::sidecar::ModelPlaces::of(settings), model_id);
    return path ? llm::server::spawn::overrides::effective_running_ctx(settings.active_runtime_config, *path) : 0;
  });
}

// Null only when the key is absent: a key holding JSON null still gives a pointer, so callers test
// the type too. The pointer aims into `frame` and lasts no longer than it.
const json* member(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it == frame.end() ? nullptr : &*it;
}

}  // namespace

// With running entries owned by A, A and B, the depth for A is 1 and without a device id it is 3.
// An entry that has no owner counts for everyone.
std::uint32_t queue_depth(const job_records::GenerateReplays& replays, const std::optional<std::string>& device_id) {
  std::uint64_t n = 0;
  for (const auto& [key, entry] : replays) {
    if (entry.done) continue;
    if (entry.owner_device_id && device_id && *entry.owner_device_id == *device_id) continue;
    ++n;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<framing::Result<>> handle_generate(router::Request request, bool raw) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const auto& context = request.context;
  const std::string rid = *request.request_id;

  // 2.
  const auto backend = co_await read_copy(context.llm_backend);
  if (!backend) co_return co_await refuse(request, "ollama_unreachable");

  // 3-4. Lazy auto-select: the last model of the live settings when it is still listed, else the first whose
  // file reads whole (one that does not would only fail to load).
  std::string model_id = (co_await read_copy(context.active_llm_model_id)).value_or(std::string());
  // An unset id and an empty one both count as no model chosen. If listing fails, the id stays
  // empty and step 5 answers.
  if (model_id.empty()) {
    auto listed = co_await backend->list_models();
    if (listed) {
      const auto last = (co_await read_copy(context.settings)).active_llm_model_id;
      std::optional<std::string> chosen;
      bool own = false;  // not the user's last choice: the engine's own pick, which gives way if it cannot start
      if (last && std::any_of(listed->begin(), listed->end(), [&](const auto& m) { return m.id == *last; })) {
        chosen = *last;
      } else if (auto first = std::find_if(listed->begin(), listed->end(),
                                           [](const auto& m) { return m.pickable(); });
                 first != listed->end()) {
        chosen = first->id;
        own = true;
      }
      if (chosen) {
        log::info(kTarget, "bridge: lazy auto-select default model",
                  {{"model_id_len", chosen->size()}, {"used_last", last.has_value()}});
        {
          auto active = co_await context.active_llm_model_id->write();
          *active = *chosen;
        }
        if (auto state = context.state.lock()) {
          const auto cells = state->engine_context();
          llm::engine::mark_own_pick(cells, own ? std::optional(llm::engine::OwnPick{*chosen, {}}) : std::nullopt);
        }
        model_id = *chosen;
      }
    }
  }
  // 5.
  if (model_id.empty()) {
    // Listed again to choose the code: an empty list gives no_models_installed; a failed listing,
    // or one whose models are all unpickable, gives ollama_no_active_model.
    auto listed = co_await backend->list_models();
    const std::string_view reason = listed && listed->empty() ? "no_models_installed" : "ollama_no_active_model";
    log::warn(kTarget, "bridge: generate refused", {{"reason", reason}});
    co_return co_await refuse(request, reason);
  }

  // 6-8.
  using llm::engine::RewarmOutcome;
  auto rewarm = RewarmOutcome::not_needed;
  if (context.llm_unloaded->load()) {
    rewarm = RewarmOutcome::failed;
    if (auto state = context.state.lock()) {
      const auto cells = state->engine_context();
      const auto options = state->engine_record();
      // The cells and options are copies, so the state need not be kept alive while the re-warm is
      // awaited.
      state.reset();
      rewarm = co_await llm::engine::rewarm_unloaded_for_inference(context.app_handle, cells, options, model_id);
    }
  }
  if (rewarm == RewarmOutcome::failed || rewarm == RewarmOutcome::load_failed) {
    log::info(kTarget, "bridge: generate refused \u2014 re-warm of unloaded engine failed",
              {{"model_id_len", model_id.size()}});
    co_return co_await refuse(request, rewarm == RewarmOutcome::load_failed ? "model_load_failed" : "engine_loading");
  }
  // The model's context size (a file read) is looked up beside the probe instead of after it.
  const auto settings = co_await read_copy(context.settings);
  // Unset means not looked up yet; 0 is a finished lookup that found no file and is not repeated
  // in step 16.
  std::optional<std::uint32_t> ctx_max;
  bool healthy = rewarm == RewarmOutcome::engine_ready;
  if (rewarm == RewarmOutcome::not_needed) {
    if (backend->engine_kind() != "llama-server") {
      // Only llama-server is probed; any other backend is taken as healthy, and its context size
      // is looked up in step 16.
      healthy = true;
    } else {
      std::uint16_t port = llm::server::kEnginePort;
      auto probe_limit = llm::server::EngineEndpoints{}.generate_probe_timeout;
      if (auto state = context.state.lock()) {
        const auto& endpoints = state->engine_record().endpoints;
        port = endpoints.port;
        probe_limit = endpoints.generate_probe_timeout;
      }
      // Only our own child's server counts: any other program answering on the port is not the engine.
      auto probe = llm::engine::slot::owned_server_healthy(context.llama_server_child, port, probe_limit);
      auto lookup = running_ctx(settings, model_id);
      // Neither awaitable starts before the combined one is awaited; then both run together and
      // the result waits for both. The lookup holds references to `settings` and `model_id`, which
      // must therefore outlive that await.
      auto both = std::move(probe) && std::move(lookup);
      const auto [served, ctx] = co_await std::move(both);
      healthy = served;
      ctx_max = ctx;
    }
  }
  if (!healthy) {
    // A model that could not be loaded is not coming: the phone is told so instead of "still loading".
    bool load_failed = false;
    if (auto state = context.state.lock()) {
      const auto status_cell = state->engine_context().engine_status;
      state.reset();
      load_failed = llm::engine::is_load_failure(co_await read_copy(status_cell));
    }
    if (load_failed) {
      log::info(kTarget, "bridge: generate refused \u2014 model load failed", {{"model_id_len", model_id.size()}});
      co_return co_await refuse(request, "model_load_failed");
    }
    log::info(kTarget, "bridge: generate refused \u2014 engine still loading", {{"model_id_len", model_id.size()}});
    co_return co_await refuse(request, "engine_loading");
  }
  log::info(kTarget, "bridge: generate dispatching", {{"model_id_len", model_id.size()}, {"rid", rid}});

  // 10-13.
  const json& frame = request.frame;
  // A missing, negative, fractional or non-numeric version stays 1: "v": 2 gives 2, while "v": -3
  // and "v": "2" give 1.
  std::uint64_t v = 1;
  if (const json* version = member(frame, "v")) {
    if (version->is_number_unsigned()) v = version->get<std::uint64_t>();
    else if (version->is_number_integer() && version->get<std::int64_t>() >= 0) v = version->get<std::uint64_t>();
  }
  auto sampling = parsing::parse_sampling(member(frame, v < 2 ? "params" : "sampling"));
  auto options = parsing::parse_chat_options(frame);
  sampling_merge::merge_top_level_stops_into_sampling(sampling, options.stop);
  sampling_merge::extract_top_level_grammar_into_sampling(sampling, frame);

  // 14.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before the task is spawned, so a cancel that follows at once finds the flag. No
    // path below refuses the request, so the entry passes to the stream task, which erases it at
    // its end; a return added after this point would leave it behind. A reused request id replaces
    // the earlier flag.
    auto flags = co_await request.cancel_flags->lock();
    (*flags)[rid] = cancel;
  }
  // 15.
  std::uint32_t depth = 0;
  {
    auto replays = co_await context.generate_replays->lock();
    // Taken before this stream has its own replay entry, so without a device id it does not count
    // itself. The phone gets the number with the first token.
    depth = queue_depth(*replays, request.device_id);
  }
  // 16.
  if (!ctx_max) ctx_max = co_await running_ctx(settings, model_id);

  // The task outlives this handler and its `request`, so it gets copies and shared handles, no
  // references.
  pump::PreparedGeneration g;
  g.request_id = rid;
  g.device_id = request.device_id;
  g.model_id = model_id;
  g.sampling = std::move(sampling);
  g.cancel = cancel;
  g.cancel_flags = request.cancel_flags;
  g.replays = context.generate_replays;
  g.pulse = context.runtime_pulse;
  if (context.app_handle)
    if (auto handle = context.app_handle->get()) g.app = *handle;
  g.outbound = request.outbound;
  g.backend = backend;
  g.ctx_max = *ctx_max;
  g.queue_depth = depth;

  // 17.
  auto executor = co_await asio::this_coro::executor;
  if (raw) {
    // generate_raw goes this way whatever its version; a missing or non-string prompt becomes an
    // empty text and is not refused.
    const json* prompt = member(frame, "prompt");
    std::string text = prompt && prompt->is_string() ? prompt->get<std::string>() : std::string();
    asio::co_spawn(executor, pump::run_prompt_generate_stream(std::move(g), std::move(text)), asio::detached);
  } else if (v <= 1) {
    asio::co_spawn(executor, pump::run_prompt_generate_stream(std::move(g), parsing::flatten_messages(frame)),
                   asio::detached);
  } else {
    auto messages = parsing::parse_chat_messages(frame);
    log::info(kTarget, "bridge: v2 chat dispatch",
              {{"v", v},
               {"msgs", messages.size()},
               {"think", options.think_enabled.value_or(true)},
               {"ctx", *ctx_max},
               {"ctx_mobile_hint", options.context_window.value_or(0)}});
    asio::co_spawn(executor, pump::run_chat_generate_stream(std::move(g), std::move(messages), std::move(options)),
                   asio::detached);
  }
  co_return framing::Result<>{};
}

// Prunes old entries, finds the one under this device and id, copies it under the lock and sends
// from the copy. A generation still running gets no closing frame here: the phone sees the tokens
// recorded up to the copy and can ask again with a higher cursor.
asio::awaitable<framing::Result<>> handle_resume_generate(router::Request request) {
  const json* id = member(request.frame, "request_id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string rid = id->get<std::string>();
  std::uint64_t cursor = 0;
  // Index of the first token to send; absent, negative or not an integer means 0, the whole
  // answer.
  if (const json* c = member(request.frame, "cursor")) {
    if (c->is_number_unsigned()) cursor = c->get<std::uint64_t>();
    else if (c->is_number_integer() && c->get<std::int64_t>() >= 0) cursor = c->get<std::uint64_t>();
  }

  const auto& context = request.context;
  auto store = context.secret_store;
  // Read before the replay lock is taken, so that running streams can go on recording tokens
  // meanwhile.
  const auto paired = co_await runtime::blocking([&] {
    std::set<std::string> ids;
    if (store)
      for (const auto& d : paired_devices::PAIRED_DEVICES.load(*store)) ids.insert(d.id);
    return ids;
  });

  std::optional<job_records::GenerateReplay> copy;
  bool another_device = false;
  {
    auto replays = co_await context.generate_replays->lock();
    const auto now = std::chrono::steady_clock::now();
    // Pruning comes before the lookup, so an entry already due for removal is not revived by this
    // request; one that is found gets a fresh idle period from the stamp below.
    pump::prune_replays(*replays, paired, now);
    auto it = replays->find(job_records::ReplayKey{request.device_id, rid});
    if (it != replays->end()) {
      it->second.last_activity = now;
      // Sending can wait on a full outbound queue, so it works on a copy made under the lock.
      copy = it->second;
    } else {
      for (const auto& [key, entry] : *replays)
        if (key.request_id == rid) another_device = true;
    }
  }
  if (!copy) {
    if (another_device) {
      log::warn(kTarget, "resume_generate refused: not_your_request", {{"rid", rid}});
      co_return co_await framing::push_json(request.outbound, reply::err_message(rid, "not_your_request"));
    }
    co_return co_await framing::push_json(request.outbound, reply::err_message(rid, "replay_not_available"));
  }

  // With cursor 3 and 5 buffered tokens, indexes 3 and 4 go out; a cursor of 5 or more sends none
  // and goes straight to the check for a closing frame.
  for (std::uint64_t i = cursor; i < copy->tokens.size(); ++i) {
    json payload = json::object();
    payload["delta"] = copy->tokens[i];
    auto sent = co_await framing::push_json(request.outbound, reply::ok(rid, "token", std::move(payload)));
    // An outbound that takes no more frames ends the replay quietly; it is not reported as a
    // failed request.
    if (!sent) co_return framing::Result<>{};
  }
  if (copy->done) {
    if (copy->error)
      (void)co_await framing::push_json(request.outbound, reply::err_message(rid, *copy->error));
    else {
      // An answer its session's end stopped is incomplete; a phone that reads only "type" sees a plain end.
      json payload = json::object();
      if (copy->cut) payload["cut"] = true;
      (void)co_await framing::push_json(request.outbound, reply::ok(rid, "done", std::move(payload)));
    }
  }
  co_return framing::Result<>{};
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate
