#pragma once
// What the image side knows of the Flux companion files (VAE, CLIP-L, T5-XXL) so far: whether a listed
// model is a bare Flux diffusion model that needs them.

#include "image/state/types.hpp"

namespace quorva::image::flux_companions {

// Reads only `size_bytes`, `base_model` and `id`. A file of 14 GiB or more carries its encoders; otherwise a
// non-blank base label decides (a Flux label), else a strong Flux marker in the id.
bool is_flux_unet_only(const state::ImageModelInfo& model);

}  // namespace quorva::image::flux_companions
