/*
 * Changes a model's context length on a phone's request and estimates the memory the model will
 * need. The handler checks the input, stores the length in the model's sidecar, restarts the
 * engine if that model is being served with a different stored length, then replies and broadcasts
 * the change. The sidecar is written before the restart, and the broadcast comes after the reply.
 * Shared settings and the active model id are read as copies, so they are read again after long
 * waits.
 */
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"

#include <algorithm>
#include <limits>

#include "diagnostics/log.hpp"
#include "llm/engine.hpp"
#include "llm/engine/swap.hpp"
#include "llm/saturating.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "llm/engine/rewarm.hpp"
#include "network/bridge/handlers/models.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::ctx_length {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sidecar = llm::server::sidecar;
using nlohmann::json;
using llm::engine::status::EngineStage;
using llm::engine::status::EngineStatus;

namespace {

using llm::saturating::kMax;

// Returns a copy so that the read lock is released before the caller waits on anything else. The
// copy can therefore be out of date after a later co_await.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// Caps the value at kMax; a plain cast would drop the high bits and turn a huge estimate into a
// small one.
std::uint64_t saturate(unsigned __int128 v) { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }

using llm::saturating::add;
using llm::saturating::from_double;

}  // namespace

std::uint64_t estimate_from(const llm::metadata::ModelMetadata& meta, const llm::RuntimeOverrides& overrides) {
  const std::uint64_t ctx = overrides.context_length.value_or(4096);
  const std::uint64_t layers = meta.layer_count;
  const std::uint64_t heads = meta.head_count;
  const std::uint64_t kv_heads = meta.head_count_kv;
  // The test for 0 heads avoids a division by zero; the resulting 0 sends the estimate to the
  // fallback below.
  const std::uint64_t head_dim = heads == 0 ? 0 : meta.embedding_length / heads;

  std::uint64_t kv = 0;
  if (kv_heads != 0 && layers != 0 && head_dim != 0) {
    // With 4096 tokens, 32 layers, a head size of 128 and 8 key/value heads this is 131072 * 1024
    // * 4 = 536870912 bytes. The products are formed in 128 bits, where two 64-bit factors cannot
    // overflow.
    const unsigned __int128 tokens_layers = static_cast<unsigned __int128>(ctx) * layers;
    const unsigned __int128 width = static_cast<unsigned __int128>(head_dim) * kv_heads;
    kv = from_double(static_cast<double>(tokens_layers) * static_cast<double>(width) * 4.0);
  } else {
    // Used when the metadata lacks one of the sizes. Only whole blocks of 4096 tokens count, but
    // at least one: 10000 tokens give 2 blocks, and with 32 layers that is 2 * 16777216 = 33554432
    // bytes.
    const std::uint64_t blocks = std::max<std::uint64_t>(ctx / 4096, 1);
    const unsigned __int128 per_block = layers == 0 ? 16'777'216u : static_cast<unsigned __int128>(layers) * 524'288u;
    kv = saturate(static_cast<unsigned __int128>(blocks) * per_block);
  }

  // The weights count in full unless a layer count is set and automatic offload is false. Then 16
  // of 32 layers give 0.5, and 99 of 32 are capped at 1.0. Treating 0 layers as 1 avoids a
  // division by zero.
  double fraction = 1.0;
  if (overrides.gpu_layers && overrides.gpu_offload_auto == false)
    fraction = std::min(static_cast<double>(*overrides.gpu_layers) / static_cast<double>(std::max<std::uint64_t>(layers, 1)), 1.0);
  const std::uint64_t weights = from_double(static_cast<double>(meta.size_bytes) * fraction);
  return add(add(kv, weights), kOverheadBytes);
}

asio::awaitable<std::uint64_t> estimate_ram_bytes(fs::path model_path, llm::RuntimeOverrides overrides) {
  // Capturing by reference works because both parameters live in this coroutine's frame, which
  // stays suspended until the work is done.
  co_return co_await runtime::blocking([&] {
    const auto meta = llm::metadata::parse_model_metadata(model_path, sidecar::read_sidecar(model_path));
    return estimate_from(meta, overrides);
  });
}

asio::awaitable<void> broadcast_ctx_length_changed(const BridgeRuntimeContext& context, std::string model_id,
                                                   std::uint32_t effective, std::uint64_t estimate, bool is_active,
                                                   bool reload_required) {
  json frame = json::object();
  frame["ctx_length"] = effective;
  frame["is_active"] = is_active;
  frame["model_id"] = std::move(model_id);
  frame["ram_estimate_bytes"] = estimate;
  frame["reload_required"] = reload_required;
  // Null because this frame is an announcement and answers no request.
  frame["request_id"] = nullptr;
  frame["type"] = "ctx_length_changed";
  (void)context.peer_broadcast.send(frame);
  // The handle may be missing at each of these levels, and the event is then skipped. The replace
  // handler keeps dump from throwing on invalid UTF-8.
  if (context.app_handle) {
    if (auto handle = context.app_handle->get(); handle && *handle)
      (void)(*handle)->emit(network::events::kCtxLengthChanged,
                            frame.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  co_return;
}

// Answers true when the model was restarted and is ready, and false when another model is active
// by now. The error text is a reason code that the handler sends to the phone unchanged.
asio::awaitable<std::expected<bool, std::string>> reload_active_engine(const BridgeRuntimeContext& context,
                                                                       std::string model_id, fs::path model_path) {
  // The state is held only long enough to copy out what the restart needs. Releasing it before the
  // waits keeps a slow load from prolonging its life.
  auto state = context.state.lock();
  if (!state) co_return std::unexpected(std::string("model_load_failed"));
  const auto cells = state->engine_context();
  const auto options = state->engine_record();
  state.reset();
  // A switch or another restart in progress finishes first; this one then restarts what is served.
  std::optional<llm::engine::swap::Hold> hold;
  // Declared outside the if so that the hold lasts until the function returns, covering the load
  // as well as the replacement.
  if (cells.switch_lock) hold = co_await cells.switch_lock->lock();
  // Decided before the wait: a switch that went first must not see its model replaced by this one.
  const auto active_now = co_await read_copy(cells.active_llm_model_id);
  // An empty active id differs too, so a model that was unloaded in the meantime is not started
  // again.
  if (active_now != model_id) co_return false;

  // From here on each return is preceded by a final status, failed or ready, so the display is not
  // left at starting or warming.
  co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, EngineStatus::of(false, 40, EngineStage::starting));
  llm::engine::swap::ReplaceOptions how;
  how.capture = true;
  auto started = co_await llm::engine::swap::replace_server(cells, options, model_path, std::move(how));
  if (!started) {
    log::warn(kTarget, "ctx_length_set: spawn failed", {{"error", started.error().text()}});
    co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, EngineStatus::failed("model_load_failed"));
    co_return std::unexpected(std::string("model_load_failed"));
  }
  co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, EngineStatus::of(false, 75, EngineStage::warming));
  const auto loaded = co_await llm::engine::swap::await_load(cells, options, *started, model_path, "ctx_length_set");
  if (loaded.outcome == llm::engine::swap::LoadOutcome::failed) {
    // Exited before it was ready: a failed load, answered at once.
    log::warn(kTarget, "ctx_length_set: engine load failed", {{"reason", loaded.failure.code}});
    auto failed = EngineStatus::failed_with_detail(loaded.failure.code, loaded.failure.message);
    co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, std::move(failed));
    co_return std::unexpected(std::string("model_load_failed"));
  }
  // An outcome that is neither failed nor ready is reported as a timeout.
  if (loaded.outcome != llm::engine::swap::LoadOutcome::ready) {
    co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, EngineStatus::failed("model_load_timeout"));
    co_return std::unexpected(std::string("model_load_timeout"));
  }
  co_await llm::engine::set_renderer_engine_status(context.app_handle, cells, EngineStatus::of(true, 100, EngineStage::ready));
  co_return true;
}

asio::awaitable<framing::Result<>> handle_ctx_length_set(router::Request request) {
  const auto& context = request.context;
  const auto& rid = request.request_id;
  auto refuse = [&](std::string_view reason) {
    return framing::push_json(request.outbound, reply::err_reason(rid, "ctx_length_set_error", reason));
  };
  const auto id_it = request.frame.find("model_id");
  if (id_it == request.frame.end() || !id_it->is_string()) co_return co_await refuse("invalid_input");
  const std::string id = id_it->get<std::string>();
  if (!models::valid_model_id(id)) co_return co_await refuse("invalid_input");
  const auto len_it = request.frame.find("ctx_length");
  // Accepts only non-negative JSON integers: -1, 4096.0 and "4096" are invalid_input, not
  // out_of_range.
  if (len_it == request.frame.end() || !len_it->is_number_unsigned()) co_return co_await refuse("invalid_input");
  const std::uint64_t asked = len_it->get<std::uint64_t>();
  // Checked at 64 bits, before the narrowing below: 4294971392 would otherwise turn into 4096 and
  // pass.
  if (asked < kMinCtx || asked > kMaxCtx) co_return co_await refuse("out_of_range");
  const auto length = static_cast<std::uint32_t>(asked);

  const auto settings = co_await read_copy(context.settings);
  const auto path = co_await runtime::blocking(
      [&] { return sidecar::resolve_model_path(sidecar::ModelPlaces::of(settings), id); });
  if (!path) co_return co_await refuse("model_not_found");

  // Both are filled in by the edit below, so they hold meaningful values only once the sidecar
  // update has succeeded.
  llm::RuntimeOverrides old_overrides;
  llm::RuntimeOverrides new_overrides;
  const fs::path model = *path;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  sidecar::SidecarEdit edit = [&](std::optional<sidecar::ModelSidecar> current) -> std::optional<sidecar::ModelSidecar> {
    // Starts from the current record and changes only the context length, so the model's other
    // overrides are kept.
    auto record = llm::metadata::sidecar_or_fresh(model, std::move(current));
    old_overrides = record.runtime_overrides.value_or(llm::RuntimeOverrides{});
    new_overrides = old_overrides;
    new_overrides.context_length = length;
    record.runtime_overrides = new_overrides;
    return record;
  };
  auto stored = co_await sidecar::update_sidecar_async(model, std::move(edit));
  if (!stored) {
    // Announcing a length that was never stored would mislead every phone.
    log::warn(kTarget, "ctx_length_set: sidecar write failed", {{"error", stored.error().text()}, {"id_len", id.size()}});
    co_return co_await refuse("io");
  }

  const auto active = co_await read_copy(context.active_llm_model_id);
  bool is_active = active && *active == id;
  // Storing the same length again needs no restart. An unset old length differs from every number,
  // so the first explicit length restarts a model in use.
  bool reload_required = is_active && old_overrides.context_length != std::optional<std::uint32_t>(length);
  if (reload_required) {
    // The reply waits for the whole load. If the reload fails, the phone gets the reason, nothing
    // is broadcast and the new length stays in the sidecar.
    auto reloaded = co_await reload_active_engine(context, id, *path);
    if (!reloaded) {
      log::warn(kTarget, "ctx_length_set: engine reload failed", {{"reason", reloaded.error()}, {"id_len", id.size()}});
      co_return co_await refuse(reloaded.error());
    }
    // Switched away while waiting: the length waits in the sidecar for the model's next start.
    if (!*reloaded) is_active = reload_required = false;
  }
  const auto estimate = co_await estimate_ram_bytes(*path, new_overrides);
  // Read again because a reload may have taken long enough for the settings to change. The phone
  // is told the resolved length, not simply the number it asked for.
  const auto live = co_await read_copy(context.settings);
  const auto effective = llm::server::spawn::overrides::resolve_effective_ctx(live.active_runtime_config, new_overrides);
  log::info(kTarget, "ctx_length_set: applied",
            {{"id_len", id.size()}, {"ctx", effective}, {"is_active", is_active}, {"reload_required", reload_required}});

  json payload = json::object();
  payload["model_id"] = id;
  payload["ctx_length"] = effective;
  payload["ram_estimate_bytes"] = estimate;
  payload["reload_required"] = reload_required;
  auto replied = co_await framing::push_json(request.outbound, reply::ok(rid, "ctx_length_set_reply", std::move(payload)));
  // A failed push ends the handler with that error, before the broadcast.
  if (!replied) co_return replied;
  co_await broadcast_ctx_length_changed(context, id, effective, estimate, is_active, reload_required);
  co_return framing::Result<>{};
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::ctx_length
