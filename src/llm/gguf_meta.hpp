#pragma once
// The key/value section at the start of a GGUF model file: the four values kept from it, the model family
// they point to, and the chat-template decisions built on them. Files are untrusted: every length and count
// is checked against the bytes left before anything is allocated or skipped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorva::llm::gguf_meta {

inline constexpr std::uint64_t kMaxKeptString = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSkippedString = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSection = 64 * 1024 * 1024;
inline constexpr std::uint64_t kSectionStart = 24;
// The longest "general.name" kept, in bytes: a longer one says nothing a person can read as a name.
inline constexpr std::uint64_t kMaxModelName = 200;
// Arrays inside arrays deeper than this are refused as malformed.
inline constexpr unsigned kMaxArrayDepth = 4;

// GGUF value types, the format's own numbering.
inline constexpr std::uint32_t kTypeString = 8;
inline constexpr std::uint32_t kTypeArray = 9;
inline constexpr std::uint32_t kMaxType = 12;

struct GgufMetadata {
  std::optional<std::string> architecture;
  std::optional<std::string> name;
  std::optional<std::string> chat_template;
  std::optional<std::uint64_t> parameter_count;

  friend bool operator==(const GgufMetadata&, const GgufMetadata&) = default;
};

struct GgufReadError {
  // Io is a read that failed for a reason the reader cannot tell; the kinds after Malformed say what it found.
  enum Kind : std::uint8_t { Io, NotGguf, UnsupportedVersion, MetadataTooLarge, Malformed, EndsEarly, NotAFile, CannotOpen };
  Kind kind = Io;
  std::uint32_t version = 0;  // UnsupportedVersion
  std::uint64_t cap = 0;      // MetadataTooLarge
  std::uint64_t file_size = 0;  // EndsEarly: the bytes the file holds
  int error_number = 0;         // CannotOpen: the system's errno

  static GgufReadError io() { return {Io}; }
  static GgufReadError not_gguf() { return {NotGguf}; }
  static GgufReadError unsupported_version(std::uint32_t v) { return {UnsupportedVersion, v, 0}; }
  static GgufReadError metadata_too_large() { return {MetadataTooLarge, 0, kMaxSection}; }
  static GgufReadError malformed() { return {Malformed}; }
  // The file stops inside its header (or a length in it runs past the file's end).
  static GgufReadError ends_early(std::uint64_t size) { return {EndsEarly, 0, 0, size}; }
  // A FIFO, a folder, a device: nothing a model can be read from.
  static GgufReadError not_a_file() { return {NotAFile}; }
  static GgufReadError cannot_open(int error) { return {CannotOpen, 0, 0, 0, error}; }

  std::string text() const;
  std::string_view code() const;
  friend bool operator==(const GgufReadError&, const GgufReadError&) = default;
};

template <class T>
using GgufResult = std::expected<T, GgufReadError>;

enum class ModelFamily : std::uint8_t { Mistral, Llama, Qwen, Hermes, Gemma, Phi, DeepSeek, Unknown };

enum class ChatTemplateFamily : std::uint8_t { Gemma, ChatMl, Llama3, Mistral, Phi3, Unknown };

// "gemma", "chatml", "llama3", "mistral", "phi3", "unknown".
std::string_view label(ChatTemplateFamily family);

// A buffered little-endian reader over a file (positioned reads, no seeks) or over bytes in memory.
class GgufReader {
 public:
  // CannotOpen when the path cannot be opened, NotAFile when it is not a regular file.
  static GgufResult<GgufReader> open(const std::filesystem::path& path);
  // Reads bytes the caller keeps alive.
  static GgufReader over(std::span<const std::uint8_t> bytes);

  GgufReader(GgufReader&& other) noexcept;
  GgufReader& operator=(GgufReader&& other) noexcept;
  GgufReader(const GgufReader&) = delete;
  GgufReader& operator=(const GgufReader&) = delete;
  ~GgufReader();

  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
  // Why the last take or read came back short: the file's end, or a failed read.
  GgufReadError short_read() const { return read_failed_ ? GgufReadError::io() : GgufReadError::ends_early(size_); }

  // The next n bytes (n at most the buffer size), valid until the next call; nullptr on a short read.
  const std::uint8_t* take(std::size_t n);
  // Copies exactly n bytes; false on a short read.
  bool read(void* out, std::size_t n);
  // Moves forward without reading.
  void skip(std::uint64_t n) { pos_ += n; }

 private:
  GgufReader() = default;
  bool fill(std::size_t need);

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> storage_;
  const std::uint8_t* window_ = nullptr;
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
  bool read_failed_ = false;
};

GgufResult<std::uint32_t> read_u32(GgufReader& r);
GgufResult<std::uint64_t> read_u64(GgufReader& r);
// A string of at most 2 MiB of valid UTF-8.
GgufResult<std::string> read_gguf_string(GgufReader& r);
// The value as an unsigned number for the unsigned and signed 32/64-bit and unsigned 8/16-bit types
// (negative gives 0); any other type is skipped and gives nothing.
GgufResult<std::optional<std::uint64_t>> read_uint_value(GgufReader& r, std::uint32_t type);
GgufResult<void> skip_value(GgufReader& r, std::uint32_t type);

GgufResult<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path);

// Walks the whole header, every key/value entry and tensor description, without keeping anything: what
// read_gguf_metadata may stop short of. Counts that the bytes left cannot hold, a tensor of more than four
// dimensions and anything read_gguf_metadata refuses fail. A header that reads whole but breaks one of the
// format's rules (HeaderRule) is not an error here: walk_gguf_header tells it.
GgufResult<void> check_gguf_header(const std::filesystem::path& path);
GgufResult<void> check_gguf_header(GgufReader& reader);

// A rule of the format that a header reading whole can still break. llama.cpp's loader refuses a file that
// breaks any of them, so such a file can never be served.
enum class HeaderRule : std::uint8_t {
  AlignmentNotU32,         // "general.alignment" stored as another type
  AlignmentNotPowerOfTwo,  // 0 included
  OffsetNotAligned,        // a tensor's offset is not a multiple of the alignment
  DimensionTooLarge,       // a dimension of 2^63 or more
  ElementsOverflow,        // the product of a tensor's dimensions is 2^63 or more
  SizeOverflow,            // a tensor's offset plus its size does not fit in 64 bits
  DuplicateTensor,
  DuplicateKey,
};

// Why a file breaking the rule cannot be used, in a few words ("two tensors have one name").
std::string_view text(HeaderRule rule);

// What a walk of the whole header says of the tensor data behind it.
struct TensorExtent {
  // Where the tensor data must end: the data offset (the header's end rounded up to "general.alignment",
  // 32 when absent) plus the furthest tensor's offset and size; the header's end when no tensor holds a
  // byte. Nothing (no verdict) for a version-1 file, a tensor type this reader does not know, a row that is
  // not whole blocks, or a header that breaks a rule.
  std::optional<std::uint64_t> data_end;
  std::uint64_t file_size = 0;
  // The first rule found broken, the key/value section's before the tensors'; never judged for a version-1
  // file.
  std::optional<HeaderRule> broken;

  // The header's "general.name" as its bytes stand (possibly not UTF-8), when it is the first entry of that
  // key, stored as a string of 1 to kMaxModelName bytes; nothing otherwise.
  std::optional<std::string> name;

  // The file stops before its tensor data does: still being copied, or cut short.
  bool cut_short() const { return data_end && file_size < *data_end; }
};

// check_gguf_header's walk, keeping the tensor data's extent and the rule broken; the same errors, which
// win over a broken rule.
GgufResult<TensorExtent> walk_gguf_header(const std::filesystem::path& path);
GgufResult<TensorExtent> walk_gguf_header(GgufReader& reader);

// Bytes per block and elements per block of a tensor type; nothing for a type this reader does not know.
struct TensorTypeSize {
  std::uint64_t block_bytes = 0;
  std::uint64_t block_elements = 0;
};
std::optional<TensorTypeSize> tensor_type_size(std::uint32_t type);
// The same on a header held in memory.
GgufResult<GgufMetadata> read_gguf_metadata(GgufReader& reader);

ModelFamily detect_family(std::string_view architecture, std::string_view name, std::string_view chat_template);

ChatTemplateFamily infer_chat_template_family(const GgufMetadata& meta);
// "llama3" or "chatml" when a tool-blind embedded template should give way to a built-in one.
std::optional<std::string_view> pick_chat_template_override(const GgufMetadata& meta);

}  // namespace quorva::llm::gguf_meta
