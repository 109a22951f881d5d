/*
 * Fills in generation settings that suit the selected model's family. apply_family_preset finds
 * the family from the file name, base model and kind, takes that family's row from preset_for and
 * writes it field by field. A field the caller set, or that carries a recommended value, is left
 * alone. Otherwise a forcing row overwrites it, while a non-forcing row replaces it only if it
 * still looks like the untouched default.
 */
#include "image/family_presets.hpp"

#include <cmath>
#include <limits>

#include "diagnostics/text.hpp"

namespace quorva::image::family_presets {
namespace {

using family_defaults::ImageFamily;

bool blank(const std::optional<std::string>& v) { return !v || diagnostics::text::trim(*v).empty(); }

}  // namespace

std::optional<FamilyPreset> preset_for(ImageFamily family) {
  switch (family) {
    case ImageFamily::Sd15: return FamilyPreset{512, 20, 7.0F, "euler_a", "default", kSdNegative, false, false};
    case ImageFamily::Sdxl: return FamilyPreset{1024, 28, 7.0F, "dpm++2m", "karras", kSdNegative, false, false};
    case ImageFamily::Pony: return FamilyPreset{1024, 30, 7.0F, "dpm++2m", "karras", kPonyNegative, false, false};
    case ImageFamily::Illustrious:
      return FamilyPreset{1024, 28, 7.0F, "dpm++2m", "karras", kGenericNegative, false, false};
    case ImageFamily::SdxlTurbo: return FamilyPreset{512, 4, 1.0F, "euler", "default", std::nullopt, true, true};
    case ImageFamily::SdxlLightning: return FamilyPreset{1024, 4, 1.0F, "euler", "default", std::nullopt, true, true};
    case ImageFamily::Sd3: return FamilyPreset{1024, 28, 4.5F, "euler", "default", std::nullopt, false, true};
    case ImageFamily::FluxSchnell: return FamilyPreset{1024, 4, 1.0F, "euler", "simple", std::nullopt, true, true};
    case ImageFamily::FluxDev: return FamilyPreset{1024, 28, 1.0F, "euler", "simple", std::nullopt, true, true};
    case ImageFamily::Lumina: return FamilyPreset{1024, 30, 4.0F, "euler", "default", std::nullopt, false, true};
    case ImageFamily::Other: break;
  }
  return std::nullopt;
}

state::ImageGenerationRequest apply_family_preset(state::ImageGenerationRequest r,
                                                  const presets::SelectedModel& model) {
  std::string name;
  const std::string file = model.path.filename().string();
  // A file name that is not valid UTF-8 is left out; the base model and the kind then decide
  // alone.
  if (diagnostics::text::is_valid_utf8(file)) name = format::ascii_lower(file);
  if (model.base_model) {
    name.push_back(' ');
    name.append(format::ascii_lower(*model.base_model));
  }
  // The base model is already part of `name`, hence no second argument for it.
  const auto row = preset_for(family_defaults::detect_image_family(name, std::nullopt, model.kind));
  if (!row) return r;
  const bool force = row->force_preset;
  const auto free_field = [](bool e, bool rec) { return !e && !rec; };

  // 1024 is read as "not chosen". For Sd15 a width of 1024 becomes 512 but 768 stays; SdxlTurbo
  // forces its row, so there 768 becomes 512 too.
  if (free_field(r.explicit_.width, r.recommended.width) && (force || r.width == 1024)) r.width = row->size;
  if (free_field(r.explicit_.height, r.recommended.height) && (force || r.height == 1024)) r.height = row->size;
  if (free_field(r.explicit_.steps, r.recommended.steps) && (force || r.steps == 28)) r.steps = row->steps;
  // The tolerance amounts to equality for a float: the nearest floats to 4.5 are about 4.8e-7
  // away, more than the epsilon of about 1.2e-7. For Sdxl, 4.5 turns into 7.0 and 5.0 stays.
  if (free_field(r.explicit_.cfg_scale, r.recommended.cfg_scale) &&
      (force || std::fabs(r.cfg_scale - 4.5F) < std::numeric_limits<float>::epsilon()))
    r.cfg_scale = row->cfg_scale;
  if (free_field(r.explicit_.sampler, r.recommended.sampler) && (force || blank(r.sampler)))
    r.sampler = std::string(row->sampler);
  if (free_field(r.explicit_.scheduler, r.recommended.scheduler) && (force || blank(r.scheduler)))
    r.scheduler = std::string(row->scheduler);
  if (free_field(r.explicit_.negative_prompt, r.recommended.negative_prompt)) {
    // The forcing rows in preset_for carry no negative prompt, so with them a leftover prompt is
    // cleared here.
    if (force) {
      if (row->negative_prompt) r.negative_prompt = std::string(*row->negative_prompt);
      else r.negative_prompt.reset();
    } else if (!row->negative_free && blank(r.negative_prompt) && row->negative_prompt) {
      r.negative_prompt = std::string(*row->negative_prompt);
    }
  }
  return r;
}

}  // namespace quorva::image::family_presets
