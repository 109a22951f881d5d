#pragma once
// Answers from the first mebibyte of a model file searched as raw bytes, without walking the GGUF structure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::llm::metadata::gguf_sniff {

inline constexpr std::size_t kHeadBytes = 1024 * 1024;

using Head = std::vector<std::uint8_t>;
using HeadView = std::span<const std::uint8_t>;

// One read of at most 1 MiB from the start of the file; nothing when it cannot be opened or read.
std::optional<Head> read_head(const std::filesystem::path& path);

// At least 4 bytes starting with "GGUF".
bool is_gguf_head(HeadView head);

// The first run of 3 or more name characters (letters, digits, "-", "." and "_") within 256 bytes after the
// first occurrence of the key.
std::optional<std::string> sniff_string_after_key(HeadView head, std::string_view key);

// Nothing when the file cannot be read; false for a non-GGUF head; true when any vision marker occurs.
std::optional<bool> detect_embedded_vision(const std::filesystem::path& path);

// The same on a head already read. `markers` limits the test to the first that many markers (of 18).
bool head_has_embedded_vision(HeadView head, std::size_t markers = 18);

// Position of the first occurrence of `needle` in the head.
std::optional<std::size_t> find_bytes(HeadView head, std::string_view needle);

}  // namespace quorva::llm::metadata::gguf_sniff
