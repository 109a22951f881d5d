#include "image/asset_path.hpp"

#include <algorithm>

#include "config/paths.hpp"
#include "diagnostics/text.hpp"
#include "image/format.hpp"
#include "llm/hf.hpp"

namespace quorva::image::asset_path {
namespace {

namespace fs = std::filesystem;
namespace text = diagnostics::text;

fs::path ensure_dir(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

bool listed(std::span<const std::string_view> extensions, std::string_view ext) {
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// The lower-cased extension without its dot, when it is UTF-8 and not empty.
std::optional<std::string> lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  return format::ascii_lower(std::string_view(ext).substr(1));
}

std::optional<std::string> utf8_stem(const fs::path& p) {
  std::string stem = p.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

fs::path sidecar_path(const fs::path& model_path, std::string_view suffix) {
  fs::path dir = model_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / (utf8_stem(model_path).value_or("model") + std::string(suffix));
}

bool segment_ok(std::string_view seg) {
  if (seg.empty() || seg.size() > 192) return false;
  return std::all_of(seg.begin(), seg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

fs::path download_dir_or(const fs::path& setting, const char* leaf) {
  if (!setting.empty()) return ensure_dir(setting);
  return ensure_dir(config::app_data_dir() / "image" / leaf);
}

}  // namespace

fs::path image_dir() { return ensure_dir(config::app_data_dir() / "image"); }
fs::path image_models_dir(const config::DownloadPaths& paths) { return download_dir_or(paths.image, "models"); }
fs::path loras_dir(const config::DownloadPaths& paths) { return download_dir_or(paths.lora, "loras"); }
fs::path image_outputs_dir() { return ensure_dir(config::app_data_dir() / "image" / "outputs"); }
fs::path image_runner_dir() { return ensure_dir(config::app_data_dir() / "image" / "bin"); }

std::vector<ScannedAsset> scan_assets(const fs::path& dir, std::span<const std::string_view> extensions) {
  std::vector<ScannedAsset> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    auto ext = lower_extension(entry.path());
    if (!ext || !listed(extensions, *ext)) continue;
    auto stem = utf8_stem(entry.path());
    if (!stem) continue;
    std::error_code sec;
    const auto size = entry.file_size(sec);
    out.push_back(ScannedAsset{*stem, *stem, std::move(*ext), sec ? 0 : static_cast<std::uint64_t>(size)});
  }
  std::sort(out.begin(), out.end(), [](const ScannedAsset& a, const ScannedAsset& b) { return a.name < b.name; });
  return out;
}

std::optional<fs::path> resolve_asset_path(const fs::path& dir, std::span<const std::string_view> extensions,
                                           std::string_view id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (entry.path().stem().string() != id) continue;
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    auto ext = lower_extension(entry.path());
    if (ext && listed(extensions, *ext)) return entry.path();
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_image_model_path(const config::DownloadPaths& paths, std::string_view id) {
  return resolve_asset_path(image_models_dir(paths), kModelExtensions, id);
}

std::optional<fs::path> resolve_lora_path(const config::DownloadPaths& paths, std::string_view id) {
  return resolve_asset_path(loras_dir(paths), kLoraExtensions, id);
}

bool is_vae_file_name(std::string_view file_name) {
  const std::string lower = format::ascii_lower(file_name);
  for (std::string_view suffix : {".vae.pt", ".vae.safetensors", ".vae.ckpt"})
    if (lower.ends_with(suffix)) return true;
  return false;
}

std::vector<fs::path> regular_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !type_ec) out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> sibling_vae_files(const fs::path& model_path) {
  std::vector<fs::path> out;
  const fs::path dir = model_path.parent_path();
  if (dir.empty()) return out;
  for (auto& file : regular_files_in(dir))
    if (is_vae_file_name(file.filename().string())) out.push_back(std::move(file));
  std::sort(out.begin(), out.end());
  return out;
}

std::string sanitize_asset_id(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    const auto d = text::decode(input, i);
    const char32_t c = d.code_point;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '-');
    i += d.length;
  }
  if (out.size() > 200) out.resize(200);
  return out;
}

std::optional<std::string> validate_asset_ref(std::string_view reference, std::span<const std::string_view> extensions) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty() || ref.size() > 1024) return std::nullopt;
  if (!text::is_valid_utf8(ref) || text::has_control(ref)) return std::nullopt;
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!llm::hf::is_valid_repo_id(ref.substr(0, colon))) return std::nullopt;
  const std::string_view path = ref.substr(colon + 1);
  if (path.empty() || path.size() > 512 || path.front() == '/' || path.find("..") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (!segment_ok(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto ext = lower_extension(fs::path(std::string(path)));
  if (!ext || !listed(extensions, *ext)) return std::nullopt;
  return std::string(ref);
}

std::optional<fs::path> target_path_for_ref(const config::DownloadPaths& paths, std::string_view reference,
                                            bool is_lora) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const fs::path file(std::string(reference.substr(colon + 1)));
  const std::string name = file.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  std::string ext = file.extension().string();
  if (ext.size() < 2) return std::nullopt;
  const fs::path dir = is_lora ? loras_dir(paths) : image_models_dir(paths);
  return dir / (sanitize_asset_id(reference) + ext);
}

fs::path user_defaults_path(const fs::path& model_path) { return sidecar_path(model_path, ".quorva-defaults.json"); }
fs::path civitai_sidecar_path(const fs::path& model_path) { return sidecar_path(model_path, ".quorva-meta.json"); }
fs::path image_overrides_path(const fs::path& model_path) { return sidecar_path(model_path, ".image_overrides.json"); }

namespace find_runner_binaries {

void walk(const fs::path& dir, std::uint32_t depth, std::uint32_t max_depth, std::vector<fs::path>& out) {
  if (depth > max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (it->is_directory(fec)) {
      walk(it->path(), depth + 1, max_depth, out);
      continue;
    }
    const std::string lower = format::ascii_lower(it->path().filename().string());
    if (lower == "sd-cli" || lower == "sd") out.push_back(it->path());
  }
}

}  // namespace find_runner_binaries

}  // namespace quorva::image::asset_path
