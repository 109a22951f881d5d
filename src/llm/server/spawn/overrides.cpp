/*
 * Lays a model's own settings record over the settings-level one and derives from the result what
 * a server start uses. The merge is the shared core: the context lengths reported here pass
 * through it and then through argv::context_arg, the same function the argument builder calls, so
 * a reported length agrees with the one passed on the command line.
 */
#include "llm/server/spawn/overrides.hpp"

#include <string>

#include "diagnostics/text.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/argv.hpp"

namespace quorva::llm::server::spawn::overrides {
namespace {

bool blank(const std::string& text) {
  return diagnostics::text::trim(text).empty();
}

bool set_text(const std::optional<std::string>& text) {
  return text && !blank(*text);
}

template <class T>
void take(std::optional<T>& into, std::optional<T>& overlay) {
  // Presence decides, not value: an overlay of false or 0 replaces the base, and an unset overlay
  // leaves it alone.
  if (overlay) into = std::move(overlay);
}

void take_text(std::optional<std::string>& into, std::optional<std::string>& overlay) {
  if (overlay) into = std::move(overlay);
  // Checked after the overlay is applied, so base "3,1" with overlay " " ends up unset. A blank
  // base text without an overlay is cleared as well.
  if (into && blank(*into)) into.reset();
}

}  // namespace

RuntimeOverrides merge_overrides(RuntimeOverrides base, RuntimeOverrides overlay) {
  take(base.context_length, overlay.context_length);
  take(base.gpu_layers, overlay.gpu_layers);
  take(base.gpu_offload_auto, overlay.gpu_offload_auto);
  take(base.cpu_threads, overlay.cpu_threads);
  take(base.eval_batch_size, overlay.eval_batch_size);
  take(base.max_concurrent, overlay.max_concurrent);
  take(base.flash_attention, overlay.flash_attention);
  take(base.keep_in_memory, overlay.keep_in_memory);
  take(base.unified_kv_cache, overlay.unified_kv_cache);
  take(base.rope_freq_base, overlay.rope_freq_base);
  take(base.rope_freq_scale, overlay.rope_freq_scale);
  take_text(base.tensor_split, overlay.tensor_split);
  take_text(base.gpu_devices, overlay.gpu_devices);
  return base;
}

std::uint32_t resolve_effective_ctx(const RuntimeOverrides& settings_level,
                                    const std::optional<RuntimeOverrides>& per_model) {
  if (per_model) return argv::context_arg(merge_overrides(settings_level, *per_model));
  return argv::context_arg(settings_level);
}

RuntimeOverrides effective_overrides(RuntimeOverrides settings_level, const std::filesystem::path& model_path) {
  auto sidecar = sidecar::read_sidecar(model_path);
  // A model without a readable sidecar, or whose sidecar holds no overrides, runs on the
  // settings-level record unchanged.
  if (sidecar && sidecar->runtime_overrides) {
    return merge_overrides(std::move(settings_level), std::move(*sidecar->runtime_overrides));
  }
  return settings_level;
}

std::uint32_t effective_running_ctx(const RuntimeOverrides& settings_level, const std::filesystem::path& model_path) {
  return argv::context_arg(effective_overrides(settings_level, model_path));
}

// A field counts once it is set, even to false or 0. max_concurrent and unified_kv_cache are left
// out because the argument and environment builders do not read them. Blank texts do not count,
// matching the merge, which clears them.
bool changes_spawn_args(const RuntimeOverrides& r) {
  return r.context_length || r.gpu_layers || r.gpu_offload_auto || r.cpu_threads || r.eval_batch_size ||
         r.flash_attention || r.keep_in_memory || r.rope_freq_base || r.rope_freq_scale ||
         set_text(r.tensor_split) || set_text(r.gpu_devices);
}

}  // namespace quorva::llm::server::spawn::overrides
