/*
 * Tells which of the Flux companion files are on disk and whether an installed model needs them.
 * Each slot maps to a fixed file name and expected size, and final_path joins the name to the
 * image models directory. files_status tests those paths and sums the missing sizes; status adds
 * the catalog scan on the blocking pool. Nothing is cached, so each call looks at the disk again.
 */
#include "image/flux_companions.hpp"

#include <limits>

#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/format.hpp"
#include "runtime/blocking.hpp"

namespace quorva::image::flux_companions {

namespace {

// The limit is tested by subtraction, because a + b could wrap round before it was compared. With
// b = 10, an a above the maximum minus 10 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view label(FluxCompanion slot) {
  switch (slot) {
    case FluxCompanion::Vae: return "vae";
    case FluxCompanion::ClipL: return "clip_l";
    case FluxCompanion::T5xxl: return "t5xxl";
  }
  return "vae";
}

std::string_view file_name(FluxCompanion slot) {
  switch (slot) {
    case FluxCompanion::Vae: return "ae.safetensors";
    case FluxCompanion::ClipL: return "clip_l.safetensors";
    case FluxCompanion::T5xxl: return "t5xxl_fp8_e4m3fn.safetensors";
  }
  return "ae.safetensors";
}

std::uint64_t expected_size(FluxCompanion slot) {
  switch (slot) {
    case FluxCompanion::Vae: return 351'272'960;
    case FluxCompanion::ClipL: return 257'949'696;
    case FluxCompanion::T5xxl: return 5'125'439'488;
  }
  return 0;
}

// The VAE has a repository of its own and the two text encoders share one, so the slot chooses the
// repository as well as the file.
std::string install_reference(FluxCompanion slot, const Endpoints& endpoints) {
  const std::string& repo = slot == FluxCompanion::Vae ? endpoints.flux_vae_repo : endpoints.flux_text_encoder_repo;
  return repo + ":" + std::string(file_name(slot));
}

void FluxCompanionStatus::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("vae_installed").boolean(vae_installed);
  w.key("clip_l_installed").boolean(clip_l_installed);
  w.key("t5xxl_installed").boolean(t5xxl_installed);
  w.key("total_missing_bytes").unsigned_integer(total_missing_bytes);
  w.key("has_flux_unet_only_model").boolean(has_flux_unet_only_model);
  w.end_object();
}

std::filesystem::path final_path(FluxCompanion slot, const config::DownloadPaths& paths) {
  return asset_path::image_models_dir(paths) / file_name(slot);
}

bool is_installed(FluxCompanion slot, const config::DownloadPaths& paths) {
  // The error_code overload does not throw on a file system error; the answer is then false, and
  // the slot counts as missing.
  std::error_code ec;
  return std::filesystem::is_regular_file(final_path(slot, paths), ec);
}

FluxCompanionStatus files_status(const config::DownloadPaths& paths) {
  FluxCompanionStatus s;
  s.vae_installed = is_installed(FluxCompanion::Vae, paths);
  s.clip_l_installed = is_installed(FluxCompanion::ClipL, paths);
  s.t5xxl_installed = is_installed(FluxCompanion::T5xxl, paths);
  // The flags must be set before this, since missing_companions reads them. With all three files
  // missing the sum is 351,272,960 + 257,949,696 + 5,125,439,488 = 5,734,662,144 bytes.
  for (const auto slot : missing_companions(s)) s.total_missing_bytes = saturating_add(s.total_missing_bytes, expected_size(slot));
  return s;
}

boost::asio::awaitable<FluxCompanionStatus> status(config::DownloadPaths paths) {
  // Capturing by reference works because `paths` is a by-value parameter: it lives in the
  // coroutine frame, which stays suspended here until the work is done.
  FluxCompanionStatus result = co_await runtime::blocking([&] {
    FluxCompanionStatus s = files_status(paths);
    // Only the scan is guarded: if it throws, the file flags and the byte total already gathered
    // are still returned.
    try {
      for (const auto& model : catalog::list_image_models(paths, std::nullopt)) {
        if (is_flux_unet_only(model)) {
          s.has_flux_unet_only_model = true;
          break;
        }
      }
    } catch (const std::exception&) {
      s.has_flux_unet_only_model = false;
    }
    return s;
  });
  co_return result;
}

std::vector<FluxCompanion> missing_companions(const FluxCompanionStatus& status) {
  std::vector<FluxCompanion> out;
  if (!status.vae_installed) out.push_back(FluxCompanion::Vae);
  if (!status.clip_l_installed) out.push_back(FluxCompanion::ClipL);
  if (!status.t5xxl_installed) out.push_back(FluxCompanion::T5xxl);
  return out;
}

boost::asio::awaitable<bool> model_needs_companions(config::DownloadPaths paths, std::string model_id) {
  const bool needs = co_await runtime::blocking([&] {
    // The first match ends the search, so a later model with a matching id is not looked at.
    for (const auto& model : catalog::list_image_models(paths, std::nullopt))
      if (format::image_model_id_matches(model.id, model_id)) return is_flux_unet_only(model);
    return false;
  });
  co_return needs;
}

}  // namespace quorva::image::flux_companions
