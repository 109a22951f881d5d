#include "ipc/commands/models/overrides.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/settings.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/saturating.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models::overrides {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = storage::json;
namespace sidecar = llm::server::sidecar;
namespace ctx_length = network::bridge::handlers::runtime_settings::ctx_length;

constexpr std::size_t kMaxIdBytes = 512;
constexpr std::uint64_t kMiB = 1'048'576;
using llm::saturating::kMax;
constexpr std::uint64_t kDefaultCtx = 4096;
constexpr std::uint64_t kFallbackLayers = 32;
constexpr std::uint64_t kFallbackKvBytes = 524'288;
constexpr std::string_view kFields[] = {"sampling", "runtime"};
constexpr json::StructSpec kSpec{"ModelOverrides", kFields, 2, 0};

using llm::saturating::add;
using llm::saturating::from_double;
using llm::saturating::mul;

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

bool id_length_ok(const std::string& id) { return !id.empty() && id.size() <= kMaxIdBytes; }

asio::awaitable<std::optional<fs::path>> resolve(state::AppState& s, const std::string& id) {
  const auto settings = co_await settings_snapshot(s);
  co_return co_await runtime::blocking(
      [&] { return sidecar::resolve_model_path(sidecar::ModelPlaces::of(settings), id); });
}

asio::awaitable<Outcome> get_model_overrides(std::shared_ptr<state::AppState> s, std::string id) {
  if (!id_length_ok(id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::not_found);
  const auto stored = co_await runtime::blocking([&] { return sidecar::read_sidecar(*path); });
  ModelOverrides answer;
  if (stored) answer = {stored->sampling_overrides, stored->runtime_overrides};
  co_return json::to_compact(answer);
}

asio::awaitable<Outcome> set_model_overrides(std::shared_ptr<state::AppState> s, std::string id,
                                             ModelOverrides given) {
  if (!check_text(id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::not_found);

  llm::RuntimeOverrides previous;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  sidecar::SidecarEdit edit = [&, model = *path](std::optional<sidecar::ModelSidecar> current) {
    auto record = llm::metadata::sidecar_or_fresh(model, std::move(current));
    previous = record.runtime_overrides.value_or(llm::RuntimeOverrides{});
    record.sampling_overrides = given.sampling;
    record.runtime_overrides = given.runtime;
    return std::optional(std::move(record));
  };
  if (auto stored = co_await sidecar::update_sidecar_async(*path, std::move(edit)); !stored) {
    // Nothing is announced: the phones and the live sampling would follow overrides never kept.
    log::warn(kTarget, "set_model_overrides: sidecar not written", {{"error", stored.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }

  const auto active = co_await read_copy(s->active_llm_model_id);
  const bool is_active = active && *active == id;
  if (is_active && given.sampling) {
    auto cell = co_await s->active_sampling->write();
    *cell = given.sampling;
  }
  const auto next = given.runtime.value_or(llm::RuntimeOverrides{});
  const bool reload = is_active && settings::reload_required(previous, next);

  nlohmann::json message = nlohmann::json::object();
  message["type"] = "model_overrides_changed";
  message["model_id"] = id;
  message["is_active"] = is_active;
  message["reload_required"] = reload;
  broadcast(*s, std::move(message));

  if (next.context_length != previous.context_length) {
    const auto settings = co_await settings_snapshot(*s);
    const auto ctx = llm::server::spawn::overrides::resolve_effective_ctx(settings.active_runtime_config, next);
    const auto estimate = co_await ctx_length::estimate_ram_bytes(*path, next);
    co_await ctx_length::broadcast_ctx_length_changed(s->bridge_runtime_context(), id, ctx, estimate, is_active,
                                                      reload);
  }
  log::info(kTarget, "per-model overrides updated",
            {{"id_len", id.size()}, {"is_active", is_active}, {"reload_required", reload}});
  co_return "null";
}

asio::awaitable<Outcome> estimate_llm_vram(std::shared_ptr<state::AppState> s, llm::Endpoints tools, std::string id,
                                           ModelOverrides given) {
  if (!id_length_ok(id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto path = co_await resolve(*s, id);
  if (!path) co_return std::unexpected(IpcError::Kind::not_found);
  const auto meta = co_await runtime::blocking([&] { return llm::metadata::parse_model_metadata(*path, std::nullopt); });
  const auto caps = co_await llm::hardware::probe(std::move(tools));
  co_return json::to_compact(estimate_vram(meta, given.runtime.value_or(llm::RuntimeOverrides{}), caps));
}

}  // namespace

void ModelOverrides::write(json::Writer& w) const {
  w.begin_object();
  w.key("sampling").optional(sampling, [](json::Writer& out, const llm::SamplingConfig& c) { c.write(out); });
  w.key("runtime").optional(runtime, [](json::Writer& out, const llm::RuntimeOverrides& r) { r.write(out); });
  w.end_object();
}

json::Result<ModelOverrides> ModelOverrides::read(const json::Reader& rd, const json::Node& node) {
  if (node.kind != json::Node::Kind::object) return std::unexpected(rd.invalid_type(node, "struct ModelOverrides"));
  ModelOverrides o;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    if (i == 0)
      return json::assign(o.sampling, rd.optional(n, [&rd](const json::Node& v) { return llm::SamplingConfig::read(rd, v); }));
    return json::assign(o.runtime, rd.optional(n, [&rd](const json::Node& v) { return llm::RuntimeOverrides::read(rd, v); }));
  });
  if (!seen) return std::unexpected(seen.error());
  return o;
}

void VramEstimate::write(json::Writer& w) const {
  w.begin_object();
  w.key("model_bytes").unsigned_integer(model_bytes);
  w.key("kv_cache_bytes").unsigned_integer(kv_cache_bytes);
  w.key("compute_bytes").unsigned_integer(compute_bytes);
  w.key("total_bytes").unsigned_integer(total_bytes);
  w.key("available_bytes").integer_or_null(available_bytes);
  w.key("total_vram_bytes").integer_or_null(total_vram_bytes);
  w.key("memory_kind").string(memory_kind);
  w.key("breakdown").string(breakdown);
  w.end_object();
}

VramEstimate estimate_vram(const llm::metadata::ModelMetadata& meta, const llm::RuntimeOverrides& runtime,
                           const llm::hardware::SystemCaps& caps) {
  const std::uint64_t layers = meta.layer_count;
  const std::uint64_t heads = meta.head_count;
  const std::uint64_t kv_heads = meta.head_count_kv;
  const std::uint64_t head_dim = heads == 0 ? 0 : meta.embedding_length / heads;
  const std::uint64_t ctx = runtime.context_length ? *runtime.context_length : kDefaultCtx;

  VramEstimate e;
  if (layers != 0 && kv_heads != 0 && head_dim != 0) {
    const std::uint64_t width = head_dim * kv_heads;  // both 32-bit: exact
    e.kv_cache_bytes = from_double(static_cast<double>(ctx) * static_cast<double>(layers) *
                                   (static_cast<double>(width) * 4.0));
  } else {
    const std::uint64_t blocks = std::max<std::uint64_t>(ctx / 4096, 1);
    e.kv_cache_bytes = mul(mul(blocks, layers == 0 ? kFallbackLayers : layers), kFallbackKvBytes);
  }

  double share = 1.0;
  if (runtime.gpu_offload_auto == false && runtime.gpu_layers)
    share = std::min(static_cast<double>(*runtime.gpu_layers) / static_cast<double>(std::max<std::uint64_t>(layers, 1)),
                     1.0);
  e.model_bytes = from_double(static_cast<double>(meta.size_bytes) * share);
  e.total_bytes = add(add(e.kv_cache_bytes, e.model_bytes), e.compute_bytes);

  if (caps.vram_total_mb) {
    e.memory_kind = "vram";
    const auto total = mul(*caps.vram_total_mb, kMiB);
    e.total_vram_bytes = total;
    e.available_bytes = total > kGpuReserveBytes ? total - kGpuReserveBytes : 0;
  } else {
    e.memory_kind = "unified";
    e.total_vram_bytes = caps.total_ram_bytes;
    e.available_bytes = caps.free_ram_bytes > kRamReserveBytes ? caps.free_ram_bytes - kRamReserveBytes : 0;
  }
  e.breakdown = fmt::format("model={} MiB \u00b7 kv={} MiB \u00b7 compute=512 MiB \u00b7 ctx={} \u00b7 layers={} (gpu {:.0f}%)",
                            e.model_bytes / kMiB, e.kv_cache_bytes / kMiB, ctx, layers, share * 100.0);
  return e;
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const State state;
  list.task(104, "get_model_overrides", get_model_overrides, state, text("modelId"));
  list.task(105, "set_model_overrides", set_model_overrides, state, text("modelId"),
            record<ModelOverrides>("overrides", "struct ModelOverrides"));
  list.task(106, "estimate_llm_vram",
            [tools = services.llm_endpoints](std::shared_ptr<state::AppState> s, std::string id, ModelOverrides given) {
              return estimate_llm_vram(std::move(s), tools, std::move(id), std::move(given));
            },
            state, text("modelId"), record<ModelOverrides>("overrides", "struct ModelOverrides"));
}

}  // namespace quorva::ipc::commands::models::overrides
