#include "llm/server/hf_ref.hpp"

#include "llm/hf.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::hf_ref {
namespace {

namespace filename = metadata::filename;

// U+0000 to U+001F, U+007F to U+009F (the latter as their two-byte UTF-8 forms).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<HfRef> parse_hf_ref(std::string_view text) {
  if (!storage::json::is_valid_utf8(text)) return std::nullopt;
  std::string_view s = filename::trim(text);
  if (s.starts_with(kShortHostPrefix)) s.remove_prefix(kShortHostPrefix.size());
  else if (s.starts_with(kFullHostPrefix)) s.remove_prefix(kFullHostPrefix.size());

  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view repo = filename::trim(s.substr(0, colon));
  const std::string_view file = filename::trim(s.substr(colon + 1));
  if (repo.empty() || file.empty()) return std::nullopt;

  if (file.starts_with('/') || file.find("..") != std::string_view::npos ||
      file.find('\\') != std::string_view::npos || has_control_character(file))
    return std::nullopt;
  // The repository becomes part of download addresses and install ids: only a well-formed id passes.
  if (!hf::is_valid_repo_id(repo)) return std::nullopt;
  return HfRef{std::string(repo), std::string(file)};
}

std::optional<std::filesystem::path> target_path_for_ref(std::string_view text,
                                                         const std::filesystem::path& download_dir) {
  const auto ref = parse_hf_ref(text);
  if (!ref) return std::nullopt;
  // "a/." names "." and "m.gguf/" names nothing: either would make the download folder itself the target.
  const std::filesystem::path name = std::filesystem::path(ref->file).filename();
  if (name.empty() || name == ".") return std::nullopt;

  std::filesystem::path dir = download_dir;
  if (dir.empty()) dir = sidecar::models_dir();
  return dir / filename::lossy_utf8(name.native());
}

}  // namespace quorva::llm::server::hf_ref
