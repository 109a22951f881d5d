#pragma once
// Model hub helpers: repository id checks, percent-encoding and the download address of a hub file.

#include <string>
#include <string_view>

namespace quorva::llm::hf {

// The hub's web host over HTTPS, where repository files are downloaded from.
inline constexpr std::string_view kHubWebBase = "https://huggingface.co";

// "owner/name": 1 to 256 bytes, exactly one "/", each part 1 to 96 bytes of ASCII letters, digits, "-",
// "." and "_", and neither part "." or "..".
bool is_valid_repo_id(std::string_view repo_id);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string urlencode(std::string_view text);

// base + "/" + repo + "/resolve/main/" + file + "?download=true", each "/"-separated segment of the
// repository and the file percent-encoded, so no text of a reference can change the address's shape.
// `base` is the hub's web base without a trailing "/".
std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view file);

}  // namespace quorva::llm::hf
