// The window's image page lists models and LoRAs together: list_image_models plus list_loras over 100
// models and 100 LoRAs, each with every sidecar, page cache warm (target: under 50 ms together).
// area: image

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.hpp"
#include "image/catalog.hpp"
#include "image/lora_meta.hpp"
#include "image/sidecar.hpp"
#include "google_figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = quorva::image::sidecar;
namespace lm = quorva::image::lora_meta;

// Builds a catalogue of sparse model and LoRA files with their sidecars in a scratch directory,
// then times listing both. Setup happens inside the benchmark function but before the timed loop,
// so it is repeated whenever the library calls the function again to settle the iteration count. A
// failed setup step aborts the program, because a figure from a partly built catalogue would look
// better than it should.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // string that ends with them.
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // Cleanup failures are swallowed here, since an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates an empty file, closes it through the inner scope, then extends it to the wanted size. No
// data is written, so on a file system with sparse files a hundred 6 GiB models take almost no
// space.
fs::path sparse(const fs::path& path, std::uintmax_t size) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, size);
  return path;
}

void BM_ListModelsAndLoras(benchmark::State& state) {
  ScratchDir dir;
  quorva::config::DesktopSettings settings;
  settings.download_paths.image = dir.path() / "models";
  settings.download_paths.lora = dir.path() / "loras";
  fs::create_directories(settings.download_paths.image);
  fs::create_directories(settings.download_paths.lora);
  // Picked by i % 5, so each base gets twenty models and twenty LoRAs; model 7 and LoRA 7 are both
  // "Pony".
  const char* bases[] = {"SDXL 1.0", "SD 1.5", "Pony", "Flux.1 D", "Illustrious"};
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    const auto model = sparse(settings.download_paths.image / ("model-" + n + ".safetensors"), 6ULL << 30);
    // The civitai sidecar is written from the model file's path, while the user defaults and
    // overrides below are keyed by the id without its extension.
    sc::CivitaiSidecar meta{static_cast<std::uint64_t>(1000 + i), static_cast<std::uint64_t>(i), bases[i % 5],
                            "Model " + n, {}};
    meta.recommended.cfg_scale = 6.5F;
    meta.recommended.steps = 30;
    meta.recommended.sampler = "DPM++ 2M";
    meta.recommended.scheduler = "Karras";
    meta.recommended.width = 832;
    meta.recommended.height = 1216;
    meta.recommended.negative_prompt = "lowres, bad anatomy";
    if (!sc::write_civitai_sidecar(model, meta)) std::abort();
    if (!sc::write_user_defaults(settings.download_paths, "model-" + n,
                                 quorva::image::state::ImageGenerationDefaults{1024, 1024, 28, 7.0F, "euler", "karras", "blurry"}))
      std::abort();
    if (!sc::write_image_model_overrides(settings.download_paths, "model-" + n, sc::ImageModelOverrides{"euler", 20}))
      std::abort();

    const auto lora = sparse(settings.download_paths.lora / ("lora-" + n + ".safetensors"), 150ULL << 20);
    if (!sc::write_civitai_sidecar(lora, {static_cast<std::uint64_t>(5000 + i), 1, bases[i % 5], {}, {}})) std::abort();
    // A LoRA gets two sidecars, and this one carries the larger payload with its 1500-character
    // description, so parsing it is part of the measured cost.
    lm::LoraSidecar lm_meta{static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(5000 + i), bases[i % 5],
                            {"trigger one", "trigger two"}, {"a sample prompt", "another"},
                            std::string(1500, 'd'), {"style", "anime"}, "LoRA " + n};
    if (!lm::write_lora_sidecar(lora, lm_meta)) std::abort();
  }
  // Sets an active model and two active LoRAs, so the listings do not run on empty selections.
  settings.active_image_model_id = "model-7.safetensors";
  settings.active_loras = {{"lora-3", 0.8F}, {"lora-42", 1.0F}};
  // Requiring exactly 100 also confirms that the sidecars beside the models are not listed as
  // models themselves.
  if (quorva::image::catalog::list_image_models(settings).size() != 100) std::abort();  // warm-up
  if (quorva::image::catalog::list_loras(settings).size() != 100) std::abort();
  for (auto _ : state) {
    // Both listings are in one iteration because the target applies to their sum.
    auto models = quorva::image::catalog::list_image_models(settings);
    auto loras = quorva::image::catalog::list_loras(settings);
    benchmark::DoNotOptimize(models);
    benchmark::DoNotOptimize(loras);
  }
}
BENCHMARK(BM_ListModelsAndLoras)->Unit(benchmark::kMillisecond);
const bool declared = quorva::bench::declare(
    {.run = "BM_ListModelsAndLoras", .name = "image_catalog.models_and_loras", .target = "<50"});

}  // namespace
