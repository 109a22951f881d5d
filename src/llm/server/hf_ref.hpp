#pragma once
// Hub model references, "owner/repo:path/in/repo.gguf", and where their downloaded file lives. Every install
// path goes through these two operations, so a reference that could escape the download folder or carry
// control characters into paths and logs is refused in one place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::llm::server::hf_ref {

// Host prefixes accepted (and removed) in front of a reference.
inline constexpr std::string_view kShortHostPrefix = "hf.co/";
inline constexpr std::string_view kFullHostPrefix = "huggingface.co/";

struct HfRef {
  std::string repo;  // a valid hub repository id (llm::hf::is_valid_repo_id)
  std::string file;  // path inside the repository; may hold "/" for a sub-folder

  friend bool operator==(const HfRef&, const HfRef&) = default;
};

// Nothing when the text is no valid reference.
std::optional<HfRef> parse_hf_ref(std::string_view text);

// The language-model download folder (the setting "download_paths.llm"; the default models directory when
// it is empty) joined with the final name of the reference's file; nothing for an invalid reference or a file
// part whose final name is empty or ".". Creates nothing but the default models directory when it is used.
std::optional<std::filesystem::path> target_path_for_ref(std::string_view text,
                                                         const std::filesystem::path& download_dir);

}  // namespace quorva::llm::server::hf_ref
