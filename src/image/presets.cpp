#include "image/presets.hpp"

#include <algorithm>
#include <array>

#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/family_presets.hpp"
#include "image/sidecar.hpp"

namespace quorva::image::presets {
namespace {

namespace text = diagnostics::text;

constexpr std::array<std::string_view, 6> kSamplers{"euler_a", "euler", "heun", "dpm2", "dpm++2m", "lcm"};
constexpr std::array<std::string_view, 6> kSchedulers{"default", "discrete", "karras", "exponential", "ays", "simple"};

std::string squeezed(std::string_view catalog_text) {
  std::string out;
  for (char c : format::ascii_lower(text::trim(catalog_text)))
    if (c != ' ') out.push_back(c);
  return out;
}

template <std::size_t N>
std::optional<std::string> member(const std::array<std::string_view, N>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> canonical_sampler(std::string_view catalog_text) {
  std::string name = squeezed(catalog_text);
  if (name == "eulera") name = "euler_a";
  return member(kSamplers, name);
}

std::optional<std::string> canonical_scheduler(std::string_view catalog_text) {
  return member(kSchedulers, squeezed(catalog_text));
}

state::ImageGenerationRequest apply_civitai_recommended(state::ImageGenerationRequest r, const SelectedModel& model) {
  const auto sc = sidecar::read_civitai_sidecar_at(model.path);
  if (!sc) return r;
  const auto* rec = &sc->recommended;
  if (rec->cfg_scale && !r.explicit_.cfg_scale) {
    r.cfg_scale = *rec->cfg_scale;
    r.recommended.cfg_scale = true;
  }
  if (rec->steps && !r.explicit_.steps) {
    r.steps = *rec->steps;
    r.recommended.steps = true;
  }
  // The catalog spells these for display ("DPM++ 2M"); the runner takes only its own names.
  if (rec->sampler && !r.explicit_.sampler) {
    if (auto name = canonical_sampler(*rec->sampler)) {
      r.sampler = std::move(*name);
      r.recommended.sampler = true;
    }
  }
  if (rec->scheduler && !r.explicit_.scheduler) {
    if (auto name = canonical_scheduler(*rec->scheduler)) {
      r.scheduler = std::move(*name);
      r.recommended.scheduler = true;
    }
  }
  if (rec->width && !r.explicit_.width) {
    r.width = *rec->width;
    r.recommended.width = true;
  }
  if (rec->height && !r.explicit_.height) {
    r.height = *rec->height;
    r.recommended.height = true;
  }
  if (rec->negative_prompt && !r.explicit_.negative_prompt) {
    r.negative_prompt = *rec->negative_prompt;
    r.recommended.negative_prompt = true;
  }
  return r;
}

state::ImageGenerationRequest apply_user_defaults(state::ImageGenerationRequest r, const SelectedModel& model) {
  const auto saved = sidecar::read_user_defaults_at(model.path);
  if (!saved) return r;
  if (!r.explicit_.width) r.width = saved->width;
  if (!r.explicit_.height) r.height = saved->height;
  if (!r.explicit_.steps) r.steps = saved->steps;
  if (!r.explicit_.cfg_scale) r.cfg_scale = saved->cfg_scale;
  if (!r.explicit_.sampler) r.sampler = saved->sampler;
  if (!r.explicit_.scheduler) r.scheduler = saved->scheduler;
  if (!r.explicit_.negative_prompt) r.negative_prompt = saved->negative_prompt;
  return r;
}

state::ImageGenerationRequest clamp_sd15_size(state::ImageGenerationRequest r, const SelectedModel& model) {
  if (model.kind == format::ImageModelKind::StableDiffusion) {
    r.width = std::min<std::uint32_t>(r.width, 512);
    r.height = std::min<std::uint32_t>(r.height, 512);
  }
  return r;
}

state::ImageGenerationRequest complete_request(state::ImageGenerationRequest r, const SelectedModel& model) {
  r = apply_civitai_recommended(std::move(r), model);
  r = family_presets::apply_family_preset(std::move(r), model);
  r = apply_user_defaults(std::move(r), model);
  return clamp_sd15_size(std::move(r), model);
}

state::ImageGenerationDefaults defaults_for_selected_model(const SelectedModel& model) {
  state::ImageGenerationRequest blank;
  blank.prompt = "x";
  blank.model_id = model.id;
  const auto r = complete_request(std::move(blank), model);
  state::ImageGenerationDefaults d;
  d.width = r.width;
  d.height = r.height;
  d.steps = r.steps;
  d.cfg_scale = r.cfg_scale;
  d.sampler = r.sampler.value_or("euler_a");
  d.scheduler = r.scheduler.value_or("default");
  if (r.negative_prompt && !text::trim(*r.negative_prompt).empty()) d.negative_prompt = r.negative_prompt;
  return d;
}

std::optional<std::string> active_image_model_id_from_settings(const config::DesktopSettings& settings) {
  return settings.active_image_model_id;
}

}  // namespace quorva::image::presets
