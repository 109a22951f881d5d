#pragma once
// Whether an installed model is a Flux diffusion model without its encoders (so it needs the companion
// files). Apart from the companions' installs so the model listing can tell without them.

#include "image/state/types.hpp"

namespace quorva::image::flux_companions {

// Reads only `size_bytes`, `base_model` and `id`. A file of 14 GiB or more carries its encoders; otherwise a
// non-blank base label decides (a Flux label), else a strong Flux marker in the id.
bool is_flux_unet_only(const state::ImageModelInfo& model);

}  // namespace quorva::image::flux_companions
