#include "llm/server/download.hpp"

#include <system_error>

#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/tool_patch.hpp"

namespace quorva::llm::server::download {

void record_install_metadata(std::string_view model_ref, const std::filesystem::path& model_path,
                             const std::optional<std::filesystem::path>& mmproj_path) {
  const auto ref = hf_ref::parse_hf_ref(model_ref);
  if (!ref) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(model_path, ec);

  sidecar::ModelSidecar record;
  record.id = sidecar::sanitize_stem(model_ref);
  record.repo = ref->repo;
  record.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);

  // A template made for the file this one replaces may not fit it.
  std::filesystem::remove(tool_patch::tool_template_path_for(model_path), ec);

  record.mmproj_path = mmproj_path;
  record.vision_embedded =
      !mmproj_path && metadata::gguf_sniff::detect_embedded_vision(model_path).value_or(false);
  (void)sidecar::write_sidecar(model_path, record);
}

}  // namespace quorva::llm::server::download
