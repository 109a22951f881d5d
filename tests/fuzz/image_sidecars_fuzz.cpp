// area: image
// The small files kept beside image models and LoRAs (generation defaults, catalog metadata, overrides, LoRA
// metadata) read from disk as the listings read them, the catalog's LoRA version and model records cooked
// into LoRA metadata, and the guards on a catalog download's URL and file name. A record that reads must
// write text that reads back to the same record.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "civitai/asset.hpp"
#include "diagnostics/text.hpp"
#include "fuzz_support.hpp"
#include "image/asset_path.hpp"
#include "image/lora_meta.hpp"
#include "image/sidecar.hpp"
#include "storage/json.hpp"

namespace fs = std::filesystem;
namespace json = quorva::storage::json;
namespace sidecar = quorva::image::sidecar;
namespace lora_meta = quorva::image::lora_meta;
namespace text = quorva::diagnostics::text;
using quorva::fuzz::fail;

namespace {

template <class T>
void round_trip(const T& record, const char* what) {
  auto again = json::from_text<T>(json::to_pretty(record));
  if (!again || !(*again == record)) fail(what);
}

template <class T>
std::optional<T> read_and_round_trip(std::string_view input, const char* what) {
  auto record = json::from_text<T>(input);
  if (!record) return std::nullopt;
  round_trip(*record, what);
  return std::move(*record);
}

// One folder for the whole run, where the asset "model.safetensors" keeps its side files; removed at exit.
char scratch[4096];

const fs::path& asset_file() {
  static const fs::path path = [] {
    const std::string pattern = (fs::temp_directory_path() / "quorva-fuzz-sidecars-XXXXXX").string();
    if (pattern.size() >= sizeof scratch) fail("scratch path too long");
    pattern.copy(scratch, pattern.size());
    if (::mkdtemp(scratch) == nullptr) fail("no scratch folder");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    });
    return fs::path(scratch) / "model.safetensors";
  }();
  return path;
}

void put(const fs::path& path, std::string_view bytes) {
  // A fresh file rather than a truncated one: the file system flushes a truncated file on close.
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a side file");
}

void check_name(std::string_view name) {
  const auto clean = sidecar::sanitize_civitai_filename(name);
  if (!clean) return;
  if (clean->empty() || clean->size() > 256) fail("a file name of the wrong length passed");
  if (clean->find("..") != std::string::npos || clean->find('/') != std::string::npos ||
      clean->find('\\') != std::string::npos)
    fail("a file name that climbs passed");
  if (text::has_control(*clean)) fail("a file name with a control passed");
}

void check_url(std::string_view url) {
  quorva::image::Endpoints places;
  places.catalog_download_origins.push_back("http://127.0.0.1:8080");
  if (!sidecar::is_safe_civitai_url(url, places)) return;
  if (url.size() > 2048 || url.find('\\') != std::string_view::npos || text::has_control(url))
    fail("a malformed download URL passed");
  const auto authority_start = url.find("://");
  if (authority_start == std::string_view::npos) fail("a URL without a scheme passed");
  const auto after = url.substr(authority_start + 3);
  const auto authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) fail("a URL with user information passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The side files on disk, through the readers the listings use.
  const fs::path& asset = asset_file();
  namespace asset_path = quorva::image::asset_path;
  put(asset_path::civitai_sidecar_path(asset), input);
  put(asset_path::user_defaults_path(asset), input);
  put(lora_meta::lora_meta_path_for(asset), input);
  const auto civitai = read_and_round_trip<sidecar::CivitaiSidecar>(input, "catalog metadata does not read back");
  if (sidecar::read_civitai_sidecar_at(asset) != civitai) fail("the catalog metadata file reads otherwise");
  const auto defaults =
      read_and_round_trip<quorva::image::state::ImageGenerationDefaults>(input, "defaults do not read back");
  if (sidecar::read_user_defaults_at(asset) != defaults) fail("the defaults file reads otherwise");
  const auto lora = read_and_round_trip<lora_meta::LoraSidecar>(input, "LoRA metadata does not read back");
  if (lora_meta::read_lora_sidecar_at(asset) != lora) fail("the LoRA metadata file reads otherwise");
  (void)read_and_round_trip<sidecar::ImageModelOverrides>(input, "overrides do not read back");
  (void)read_and_round_trip<sidecar::LoraStackEntry>(input, "a LoRA stack entry does not read back");
  if (auto base = sidecar::read_base_model_at(asset, std::nullopt)) {
    if (text::trim(*base).empty()) fail("a blank base model");
  }

  // The catalog's records, cooked as a download's metadata is.
  if (auto version = json::from_text<lora_meta::RawLoraVersion>(input)) {
    const auto cooked = lora_meta::cook_version(std::move(*version));
    if (cooked.sample_prompts.size() > lora_meta::kMaxSamplePrompts) fail("too many sample prompts");
    for (const auto& p : cooked.sample_prompts) {
      if (p.empty() || text::has_control(p)) fail("a blank sample prompt or one with a control");
      if (text::first_chars(p, lora_meta::kMaxSamplePromptChars).size() != p.size()) fail("a sample prompt too long");
    }
    for (const auto& w : cooked.trigger_words)
      if (w.empty() || text::has_control(w)) fail("a blank trigger word or one with a control");
    auto model = json::from_text<quorva::civitai::asset::RawLoraModel>(input);
    const auto record = lora_meta::sidecar_from(cooked, model ? &*model : nullptr);
    if (record.tags.size() > lora_meta::kMaxTags) fail("too many tags");
    round_trip(record, "cooked LoRA metadata does not read back");
  }
  const auto description = lora_meta::cook_description(input);
  if (text::first_chars(description, lora_meta::kMaxDescriptionChars).size() != description.size())
    fail("a description too long");
  if (description.find("\n\n\n") != std::string::npos) fail("more than two line breaks in a row");
  // Only a description cut at the limit may end in white space.
  if (description.size() < lora_meta::kMaxDescriptionChars && text::trim(description) != description)
    fail("an untrimmed description");

  check_name(input);
  check_url(input);
  return 0;
}
