#include "llm/metadata/gguf_sniff.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "llm/metadata/filename.hpp"

namespace quorva::llm::metadata::gguf_sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kWindow = 256;
constexpr std::size_t kMinRun = 3;

constexpr std::array<std::string_view, 18> kVisionMarkers = {
    "vision.embedding_length"sv, "vision.feature_layer"sv, "vision.block_count"sv,  "vision.head_count"sv,
    "vision.patch_size"sv,       "clip.vision"sv,          "clip.has_vision_encoder"sv, "clip.projection_dim"sv,
    "mm.patch_merge_type"sv,     "mm.tokens_per_image"sv,  "qwen2vl.vision"sv,      "qwen2_5_vl.vision"sv,
    "gemma3.vision"sv,           "gemma4.vision"sv,        "llava.mm_patch"sv,      "clip.has_text_encoder"sv,
    "\0v.blk."sv,                "\0v.patch_embd"sv};

bool is_name_char(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::optional<Head> read_head(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO named like a model cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // A small file needs no full mebibyte of buffer; one that grew since fstat is read up to its old size.
  struct stat st {};
  std::size_t want = kHeadBytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kHeadBytes)
    want = static_cast<std::size_t>(st.st_size) + 1;
  Head head(want);
  ssize_t n = 0;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(n));
  return head;
}

bool is_gguf_head(HeadView head) { return head.size() >= 4 && std::memcmp(head.data(), "GGUF", 4) == 0; }

std::optional<std::size_t> find_bytes(HeadView head, std::string_view needle) {
  if (needle.empty() || needle.size() > head.size()) return std::nullopt;
  const void* hit = ::memmem(head.data(), head.size(), needle.data(), needle.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - head.data());
}

std::optional<std::string> sniff_string_after_key(HeadView head, std::string_view key) {
  const auto at = find_bytes(head, key);
  if (!at) return std::nullopt;
  const std::size_t begin = *at + key.size();
  if (begin >= head.size()) return std::nullopt;
  const std::size_t end = std::min(head.size(), begin + kWindow);
  std::size_t run_start = begin;
  for (std::size_t i = begin; i <= end; ++i) {
    if (i < end && is_name_char(head[i])) continue;
    if (i - run_start >= kMinRun) {
      std::string_view bytes(reinterpret_cast<const char*>(head.data() + run_start), i - run_start);
      return filename::lossy_utf8(bytes);
    }
    run_start = i + 1;
  }
  return std::nullopt;
}

bool head_has_embedded_vision(HeadView head, std::size_t markers) {
  if (!is_gguf_head(head)) return false;
  markers = std::min(markers, kVisionMarkers.size());
  // Most markers contain "vision": one pass finds its occurrences and each is checked against them, in place
  // of one pass over the whole head per marker.
  constexpr std::string_view kAnchor = "vision";
  const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
  for (std::size_t from = 0; from < head.size();) {
    const auto hit = find_bytes(head.subspan(from), kAnchor);
    if (!hit) break;
    const std::size_t at = from + *hit;
    from = at + 1;
    for (std::size_t i = 0; i < markers; ++i) {
      const std::string_view marker = kVisionMarkers[i];
      const std::size_t k = marker.find(kAnchor);
      if (k == std::string_view::npos || at < k) continue;
      if (bytes.substr(at - k, marker.size()) == marker) return true;
    }
  }
  for (std::size_t i = 0; i < markers; ++i) {
    if (kVisionMarkers[i].find(kAnchor) != std::string_view::npos) continue;
    if (find_bytes(head, kVisionMarkers[i])) return true;
  }
  return false;
}

std::optional<bool> detect_embedded_vision(const std::filesystem::path& path) {
  auto head = read_head(path);
  if (!head) return std::nullopt;
  return head_has_embedded_vision(*head);
}

}  // namespace quorva::llm::metadata::gguf_sniff
