#include "image/catalog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/compatibility.hpp"
#include "image/flux_unet.hpp"
#include "image/format.hpp"
#include "image/lora_meta.hpp"
#include "image/presets.hpp"
#include "image/sidecar.hpp"

namespace quorva::image::catalog {
namespace {

namespace text = diagnostics::text;

constexpr std::size_t kExcerptChars = 320;
constexpr std::array<std::string_view, 6> kSamplers{"euler_a", "euler", "heun", "dpm2", "dpm++2m", "lcm"};
constexpr std::array<std::string_view, 5> kSchedulers{"default", "discrete", "karras", "exponential", "ays"};

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::decode(s, i).length) ++n;
  return n;
}

std::uint32_t normalize_side(std::uint32_t v) {
  if (v < 257) return 256;
  if (v >= 2048) return 2048;
  return (v + 4) & ~std::uint32_t{7};
}

}  // namespace

bool is_companion_file_name(std::string_view file_name) {
  const std::string lower = format::ascii_lower(file_name);
  for (std::string_view name : {"ae.safetensors", "clip_l.safetensors", "t5xxl_fp8_e4m3fn.safetensors"})
    if (lower == name) return true;
  return asset_path::is_vae_file_name(lower);
}

std::vector<state::ImageModelInfo> list_image_models(const config::DownloadPaths& paths,
                                                     const std::optional<std::string>& active_id) {
  const auto dir = asset_path::image_models_dir(paths);
  std::vector<state::ImageModelInfo> out;
  for (auto& scanned : asset_path::scan_assets(dir, asset_path::kModelExtensions)) {
    if (is_companion_file_name(scanned.id + "." + scanned.format)) continue;
    state::ImageModelInfo m;
    m.id = scanned.id;
    m.format = scanned.format;
    m.size_bytes = scanned.size_bytes;
    // The scanned file; its sidecars are the ones reading by id would find.
    const auto file = dir / (m.id + "." + m.format);
    const auto sc = sidecar::read_civitai_sidecar_at(file);
    if (sc) {
      m.base_model = non_blank(sc->base_model);
      m.civitai_model_name = non_blank(sc->model_name);
      m.recommended_width = sc->recommended.width;
      m.recommended_height = sc->recommended.height;
      m.recommended_negative_prompt = non_blank(sc->recommended.negative_prompt);
      if (sc->civitai_model_id != 0) m.civitai_model_id = sc->civitai_model_id;
      m.civitai_version_id = sc->civitai_version_id;
    }
    m.name = m.civitai_model_name.value_or(scanned.id);
    m.kind = format::infer_model_kind(m.id, m.base_model);
    m.active = active_id && format::image_model_id_matches(m.id, *active_id);
    m.user_defaults = sidecar::read_user_defaults_at(file);
    m.effective_defaults = presets::defaults_for_selected_model(presets::SelectedModel{m.id, file, m.base_model, m.kind});
    m.requires_flux_companions = flux_companions::is_flux_unet_only(m);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<state::ImageModelInfo> list_image_models(const config::DesktopSettings& settings) {
  return list_image_models(settings.download_paths, settings.active_image_model_id);
}

std::vector<state::LoraInfo> list_loras(const config::DownloadPaths& paths,
                                        const std::vector<config::ImageLoraBinding>& active_loras) {
  std::vector<state::LoraInfo> out;
  // An image model of the same id has the first say on the base model: its folder is listed once here.
  const auto models_dir = asset_path::image_models_dir(paths);
  std::map<std::string, std::filesystem::path> model_files;
  for (auto& m : asset_path::scan_assets(models_dir, asset_path::kModelExtensions))
    model_files.emplace(m.id, models_dir / (m.id + "." + m.format));
  const auto dir = asset_path::loras_dir(paths);
  for (auto& scanned : asset_path::scan_assets(dir, asset_path::kLoraExtensions)) {
    state::LoraInfo l;
    l.id = scanned.id;
    l.format = scanned.format;
    l.size_bytes = scanned.size_bytes;
    const auto file = dir / (l.id + "." + l.format);
    std::optional<std::filesystem::path> model_file;
    if (auto it = model_files.find(l.id); it != model_files.end()) model_file = it->second;
    l.base_model = sidecar::read_base_model_at(model_file, file);
    if (const auto meta = lora_meta::read_lora_sidecar_at(file)) {
      if (!text::trim(meta->model_name).empty()) l.civitai_model_name = meta->model_name;
      for (const auto& word : meta->trigger_words)
        if (!text::trim(word).empty()) l.trigger_words.push_back(word);
      const std::string_view d = text::trim(meta->description);
      if (!d.empty()) {
        if (char_count(d) > kExcerptChars) l.description_excerpt = std::string(text::first_chars(d, kExcerptChars)) + "\u2026";
        else l.description_excerpt = std::string(d);
      }
    }
    l.name = l.civitai_model_name.value_or(scanned.id);
    for (const auto& b : active_loras) {
      if (b.id != l.id) continue;
      l.active = true;
      l.weight = b.weight;
      break;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<state::LoraInfo> list_loras(const config::DesktopSettings& settings) {
  return list_loras(settings.download_paths, settings.active_loras);
}

std::expected<void, ImageBackendError> validate_generation_request(const config::DesktopSettings& settings,
                                                                   const state::ImageGenerationRequest& r) {
  using Kind = ImageBackendError::Kind;
  const state::ImageGenerationLimits lim;
  const std::string_view prompt = text::trim(r.prompt);
  if (prompt.empty() || char_count(prompt) > lim.max_prompt_chars) return std::unexpected(Kind::InvalidInput);
  if (r.negative_prompt && char_count(*r.negative_prompt) > lim.max_prompt_chars)
    return std::unexpected(Kind::InvalidInput);
  const auto side_ok = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t mult) {
    return v >= lo && v <= hi && v % mult == 0;
  };
  if (!side_ok(r.width, lim.min_width, lim.max_width, lim.width_multiple) ||
      !side_ok(r.height, lim.min_height, lim.max_height, lim.height_multiple) || r.steps < lim.min_steps ||
      r.steps > lim.max_steps || !(r.cfg_scale >= lim.min_cfg_scale && r.cfg_scale <= lim.max_cfg_scale) ||
      r.loras.size() > lim.max_loras)
    return std::unexpected(Kind::InvalidInput);
  if (r.model_id) {
    const auto models = list_image_models(settings);
    if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.id == *r.model_id; }))
      return std::unexpected(Kind::ModelNotFound);
  }
  if (!r.loras.empty()) {
    const auto loras = list_loras(settings);
    for (const auto& b : r.loras) {
      if (!(std::fabs(b.weight) <= lim.max_lora_weight)) return std::unexpected(Kind::InvalidInput);
      if (std::none_of(loras.begin(), loras.end(), [&](const auto& l) { return l.id == b.id; }))
        return std::unexpected(Kind::LoraNotFound);
    }
  }
  return {};
}

std::vector<config::ImageLoraBinding> prune_active_loras_for_model(const config::DesktopSettings& settings,
                                                                   std::vector<config::ImageLoraBinding> bindings,
                                                                   const std::optional<std::string>& model_id) {
  std::optional<std::string> model_base;
  if (model_id) {
    for (const auto& m : list_image_models(settings))
      if (m.id == *model_id) {
        model_base = m.base_model;
        break;
      }
  }
  const auto loras = list_loras(settings);
  std::vector<config::ImageLoraBinding> out;
  for (auto& b : bindings) {
    std::optional<std::string> lora_base;
    for (const auto& l : loras)
      if (l.id == b.id) {
        lora_base = l.base_model;
        break;
      }
    if (compatibility::loras_compatible_with(model_base, lora_base)) out.push_back(std::move(b));
  }
  return out;
}

std::expected<state::ImageGenerationDefaults, ImageBackendError> normalize_user_defaults_for_model(
    const config::DownloadPaths& paths, std::string_view model_id, state::ImageGenerationDefaults d) {
  using Kind = ImageBackendError::Kind;
  if (!asset_path::resolve_image_model_path(paths, model_id)) return std::unexpected(Kind::ModelNotFound);
  const auto kind = format::infer_model_kind(model_id, sidecar::read_base_model(paths, model_id));
  d.sampler = format::ascii_lower(text::trim(d.sampler));
  d.scheduler = format::ascii_lower(text::trim(d.scheduler));
  if (std::find(kSamplers.begin(), kSamplers.end(), d.sampler) == kSamplers.end() ||
      std::find(kSchedulers.begin(), kSchedulers.end(), d.scheduler) == kSchedulers.end() || !std::isfinite(d.cfg_scale))
    return std::unexpected(Kind::InvalidInput);
  d.width = normalize_side(d.width);
  d.height = normalize_side(d.height);
  if (kind == format::ImageModelKind::StableDiffusion) {
    d.width = std::min<std::uint32_t>(d.width, 512);
    d.height = std::min<std::uint32_t>(d.height, 512);
  }
  d.steps = std::clamp<std::uint32_t>(d.steps, 1, 150);
  d.cfg_scale = std::clamp(d.cfg_scale, 0.0F, 30.0F);
  if (d.negative_prompt) {
    const std::string_view t = text::trim(*d.negative_prompt);
    if (t.empty()) d.negative_prompt.reset();
    else d.negative_prompt = std::string(t);
  }
  return d;
}

}  // namespace quorva::image::catalog
