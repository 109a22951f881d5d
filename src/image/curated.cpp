/*
 * Builds a fixed list of checkpoints and writes an entry as a JSON object. A new vector is made on
 * each call because the thumbnail addresses depend on the endpoints passed in; the other values
 * are literals. Writing reads nothing but the entry itself, so an entry stays valid after the
 * endpoints are gone.
 */
#include "image/curated.hpp"

namespace quorva::image::curated {
namespace {

using format::ImageModelKind;

// A version's full-size preview picture on the catalog's image host.
std::string preview(const civitai::Endpoints& places, std::string_view image_id) {
  // Nothing is put between the prefix and the account segment, so the prefix has to bring its own
  // closing slash if the address needs one.
  return places.image_host_prefix + places.image_account_segment + "/" + std::string(image_id) +
         "/original=true/preview.jpeg";
}

}  // namespace

void CuratedImageModel::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("display_name").string(display_name);
  w.key("family");
  format::write(w, family);
  w.key("asset_ref").string(asset_ref);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("min_vram_gb").unsigned_integer(min_vram_gb);
  w.key("description").string(description);
  // This key is written even without a value, while the keys below disappear when unset, so a
  // reader has to cope with both a null and a missing key.
  w.key("license").string_or_null(license);
  if (civitai_model_id) w.key("civitai_model_id").unsigned_integer(*civitai_model_id);
  if (thumbnail_url) w.key("thumbnail_url").string(*thumbnail_url);
  if (category_arch) w.key("category_arch").string(*category_arch);
  w.end_object();
}

std::vector<CuratedImageModel> list(const civitai::Endpoints& places) {
  // Rows are filled by position, in the order the struct declares its fields: in the first,
  // 2132625894 is size_bytes and 4 is min_vram_gb. Moving or inserting a field in the struct means
  // changing each row here.
  return {
      {"civitai-sd15-dreamshaper", "DreamShaper (v8)", ImageModelKind::StableDiffusion, "civitai://128713/93211",
       2132625894, 4,
       "Top SFW-gallery SD 1.5 checkpoint on Civitai. Versatile artistic + photorealistic style.",
       "DreamShaper \u00b7 creator-declared", 4384, preview(places, "dd9b038c-bd15-43ab-86ab-66e145ad7ff2"), "sd15"},
      {"civitai-sdxl-anything", "Anything XL", ImageModelKind::StableDiffusionXl, "civitai://384264/308621",
       6938041578, 8,
       "Top SFW-gallery SDXL checkpoint on Civitai. Anime-leaning all-purpose successor to Anything-V3.",
       "Anything XL \u00b7 creator-declared", 9409, preview(places, "8a6a8a3e-9a5c-4d6e-9d0a-6c7e2c1f5b31"), "sdxl"},
      {"civitai-pony-v6", "Pony Diffusion V6 XL", ImageModelKind::StableDiffusionXl, "civitai://290640/228616",
       6938041050, 8, "Top Pony checkpoint on Civitai. De-facto base for the Pony LoRA ecosystem.",
       "Pony Diffusion \u00b7 creator-declared", 257749, preview(places, "3b7c7a4e-1f65-4c53-8bd8-3b1c0c4b6a2d"), "pony"},
      {"civitai-illustrious-base", "Illustrious-XL (v0.1)", ImageModelKind::StableDiffusionXl,
       "civitai://889818/798303", 6938040760, 8,
       "Top SFW-gallery Illustrious checkpoint on Civitai. The base Illustrious-XL \u2014 anime / illustration "
       "foundation.",
       "Illustrious-XL \u00b7 creator-declared", 795765, preview(places, "5f0e8f3c-2a7d-4d8b-9a61-0e4c6b2d7f19"), "sdxl"},
      {"civitai-flux-dev", "FLUX (Flux.1 Dev fp16)", ImageModelKind::Flux, "civitai://691639/639902", 17078891958,
       16, "Top Flux.1 Dev fine-tune on Civitai. Step-guided quality, ~16 GB full safetensors.",
       "Flux.1 Dev \u00b7 non-commercial", 618692, preview(places, "c2d5e1a7-6b3f-4e28-8c90-7d1a4f3e5b62"), "flux"},
  };
}

}  // namespace quorva::image::curated
