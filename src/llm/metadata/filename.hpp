#pragma once
// Facts about a model read from the words of its file name, for files whose header says nothing, and the
// lossy text forms of path pieces that every model-file module shares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::llm::metadata::filename {

// Lower-case family label: the first known prefix ("qwen2" gives "qwen"), else the lowered text.
std::string normalize_family(std::string_view text);

// Display form of one name token: "7b" gives "7B", "it" gives "IT", "instruct" gives "Instruct".
std::string title_case_token(std::string_view token);

// Parameter count in billions from a token such as "7B", "0.5b" or "E4B"; nothing outside (0, 10000].
std::optional<float> parse_param_token(std::string_view token);

// One of the known quantisation labels ("Q4_K_M", ...) joined to the stem by "-" or "_".
std::optional<std::string> extract_quantization_from_stem(std::string_view stem);

// The stem split at every "-", "_" and ".", empty pieces dropped.
std::vector<std::string_view> split_tokens(std::string_view stem);

// A decimal number as a float, in the grammar model cards use ("1.5", "1e3", ".5", "inf", "NaN");
// nothing for anything else or a value beyond the f32 range.
std::optional<float> parse_decimal(std::string_view text);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The file name without its last extension (".bashrc" keeps its dot), lossy; empty when there is none.
std::string file_stem_lossy(const std::filesystem::path& path);
// The last extension without its dot, lossy; empty when there is none.
std::string extension_lossy(const std::filesystem::path& path);

// ASCII-only case mapping; other bytes are left as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace quorva::llm::metadata::filename
