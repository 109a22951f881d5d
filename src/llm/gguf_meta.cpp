/*
 * Reads GGUF model headers through a buffered window over a file or a span of memory. The metadata
 * reader stops once it has the four values it wants, while the header walk passes the keys and
 * tensor descriptions and works out where the tensor data ends. Both move one reader's position
 * forward, so a value must be taken or skipped whole before the next is read. String lengths and
 * array counts are compared with the bytes left before they are used, and failures return as
 * GgufReadError. The family functions look only at metadata strings, and the order of their
 * substring tests decides.
 */
#include "llm/gguf_meta.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

#include "storage/json.hpp"

namespace quorva::llm::gguf_meta {
namespace {

// The most fill reads into the window at once, and so the longest run take can give from a file;
// read goes past the window for more.
constexpr std::size_t kBufferSize = 128 * 1024;

// Bytes of a value of a fixed-size type; 0 for string, array and unknown types.
std::size_t fixed_size(std::uint32_t type) {
  // In GGUF's numbering these are u8, i8 and bool, then the 16-bit integers, then u32, i32 and
  // f32, then the 64-bit types.
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// The fewest bytes one element of the type can take.
std::uint64_t smallest_size(std::uint32_t type) {
  // A string is at least its 8-byte length; an array is at least a 4-byte element type and an
  // 8-byte count. skip_array divides by this result, so it must refuse unknown types, which would
  // give 0, beforehand.
  if (type == kTypeString) return 8;
  if (type == kTypeArray) return 12;
  return fixed_size(type);
}

// Built byte by byte, so neither the alignment of p nor the host's byte order matters.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// The first comparison keeps the unsigned subtraction from wrapping while the position is still
// before kSectionStart.
bool past_section_cap(const GgufReader& r) {
  return r.position() > kSectionStart && r.position() - kSectionStart > kMaxSection;
}

// A string length that is not kept: the skip cap first, then the bytes that are left.
GgufResult<void> skip_string(GgufReader& r) {
  const std::uint8_t* p = r.take(8);
  if (!p) return std::unexpected(r.short_read());
  const std::uint64_t len = le64(p);
  // A length over the cap is malformed even when the file is also too short for it; only a
  // plausible length can count as a short read.
  if (len > kMaxSkippedString) return std::unexpected(GgufReadError::malformed());
  if (len > r.remaining()) return std::unexpected(r.short_read());
  r.skip(len);
  return {};
}

GgufResult<void> skip_array(GgufReader& r, unsigned depth) {
  // Four bytes of element type, then eight of count.
  const std::uint8_t* p = r.take(12);
  if (!p) return std::unexpected(r.short_read());
  const std::uint32_t elem = le32(p);
  const std::uint64_t count = le64(p + 4);
  // An empty array ends here, before its element type or depth is looked at, so neither can make
  // it malformed.
  if (count == 0) return {};
  // The depth limit bounds the recursion through skip_array, and with it the stack a nested array
  // can use.
  if (elem > kMaxType || depth > kMaxArrayDepth) return std::unexpected(GgufReadError::malformed());
  const std::uint64_t smallest = smallest_size(elem);
  // Dividing avoids an overflow that multiplying the count could cause. With 100 bytes left, an
  // array of strings may claim at most 100 / 8 = 12 elements.
  if (count > r.remaining() / smallest) return std::unexpected(GgufReadError::malformed());
  if (const std::size_t size = fixed_size(elem)) {
    // The product cannot overflow: the check above held count to the bytes left divided by this
    // same size.
    r.skip(count * size);
    return {};
  }
  // Strings and arrays are walked one element at a time; the section cap bounds the walk.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (past_section_cap(r)) return std::unexpected(GgufReadError::metadata_too_large());
    auto done = elem == kTypeString ? skip_string(r) : skip_array(r, depth + 1);
    if (!done) return done;
  }
  return {};
}

// Depth counts the arrays around the value: skip_value starts at 0, so an outermost array is
// walked at depth 1 and one inside it at depth 2.
GgufResult<void> skip_value_at(GgufReader& r, std::uint32_t type, unsigned depth) {
  if (type > kMaxType) return std::unexpected(GgufReadError::malformed());
  if (type == kTypeString) return skip_string(r);
  if (type == kTypeArray) return skip_array(r, depth + 1);
  const std::size_t size = fixed_size(type);
  if (size > r.remaining()) return std::unexpected(r.short_read());
  r.skip(size);
  return {};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Changes ASCII letters only, so the bytes of multi-byte characters stay as they are and markers
// such as "<｜user｜>" still match.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (contains(haystack, n)) return true;
  return false;
}

// The fallback of infer_chat_template_family when the template is empty or has no marker it knows.
// Families without a template of their own here share ChatMl.
ChatTemplateFamily from_model_family(ModelFamily f) {
  switch (f) {
    case ModelFamily::Mistral: return ChatTemplateFamily::Mistral;
    case ModelFamily::Llama: return ChatTemplateFamily::Llama3;
    case ModelFamily::Qwen:
    case ModelFamily::Hermes:
    case ModelFamily::DeepSeek: return ChatTemplateFamily::ChatMl;
    case ModelFamily::Gemma: return ChatTemplateFamily::Gemma;
    case ModelFamily::Phi: return ChatTemplateFamily::Phi3;
    case ModelFamily::Unknown: break;
  }
  return ChatTemplateFamily::Unknown;
}

// Absent fields become empty strings, which match no needle. The temporaries live until
// detect_family returns, and its result is an enum, so no view outlives them.
ModelFamily family_of(const GgufMetadata& meta, std::string_view chat_template) {
  return detect_family(meta.architecture.value_or(""), meta.name.value_or(""), chat_template);
}

}  // namespace

std::string GgufReadError::text() const {
  switch (kind) {
    case Io: return "io error";
    case EndsEarly:
      // An empty file gets its own wording; otherwise the size is given, as in "the header ends
      // after 1 byte".
      if (file_size == 0) return "the file is empty";
      return "the header ends after " + std::to_string(file_size) + (file_size == 1 ? " byte" : " bytes");
    case NotAFile: return "not a regular file";
    case CannotOpen: return "the file cannot be opened (" + std::generic_category().message(error_number) + ")";
    case NotGguf: return "not a gguf file";
    case UnsupportedVersion: return "unsupported gguf version " + std::to_string(version);
    case MetadataTooLarge: return "metadata block exceeds " + std::to_string(cap) + " byte cap";
    case Malformed: return "malformed metadata";
  }
  // Reached only by a value outside the enumerators, as the switch returns for the ones it lists.
  return "io error";
}

std::string_view GgufReadError::code() const {
  switch (kind) {
    case Io:
    // Shares its code with a failed read; text() still tells the two apart by giving the system's
    // reason.
    case CannotOpen: return "io";
    case EndsEarly: return "ends_early";
    case NotAFile: return "not_a_file";
    case NotGguf: return "not_gguf";
    case UnsupportedVersion: return "unsupported_version";
    case MetadataTooLarge: return "metadata_too_large";
    case Malformed: return "malformed";
  }
  return "io";
}

std::string_view label(ChatTemplateFamily family) {
  switch (family) {
    case ChatTemplateFamily::Gemma: return "gemma";
    case ChatTemplateFamily::ChatMl: return "chatml";
    case ChatTemplateFamily::Llama3: return "llama3";
    case ChatTemplateFamily::Mistral: return "mistral";
    case ChatTemplateFamily::Phi3: return "phi3";
    case ChatTemplateFamily::Unknown: break;
  }
  return "unknown";
}

// ---- reader ----

GgufResult<GgufReader> GgufReader::open(const std::filesystem::path& path) {
  // Non-blocking: a FIFO named like a model must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(GgufReadError::cannot_open(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the reason is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(GgufReadError::cannot_open(error));
  }
  // Tested on the open descriptor, not the path, so the file judged is the one read even if the
  // path is replaced meanwhile. A directory, which opens for reading, is refused here too.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(GgufReadError::not_a_file());
  }
  GgufReader r;
  // Owned by r from here on: if the allocation below throws, r's destructor closes the descriptor.
  r.fd_ = fd;
  // The size is taken once, at opening; later growth of the file is not seen in it.
  r.size_ = static_cast<std::uint64_t>(st.st_size);
  r.storage_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  r.window_ = r.storage_.get();
  return r;
}

// Borrows the bytes without copying them, so they must outlive the reader. The window is the whole
// span from the start, and a take beyond it fails because there is no file to refill from.
GgufReader GgufReader::over(std::span<const std::uint8_t> bytes) {
  GgufReader r;
  r.window_ = bytes.data();
  r.window_len_ = bytes.size();
  r.size_ = bytes.size();
  return r;
}

// Copying window_ is enough: moving the unique_ptr leaves the buffer at its address. The source
// loses its descriptor so that it is closed once, and is then fit only for destruction or
// assignment.
GgufReader::GgufReader(GgufReader&& o) noexcept
    : fd_(o.fd_), storage_(std::move(o.storage_)), window_(o.window_), window_start_(o.window_start_),
      window_len_(o.window_len_), pos_(o.pos_), size_(o.size_), read_failed_(o.read_failed_) {
  o.fd_ = -1;
}

GgufReader& GgufReader::operator=(GgufReader&& o) noexcept {
  // Without this test a self-move would close the descriptor that the reader goes on using.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    storage_ = std::move(o.storage_);
    window_ = o.window_;
    window_start_ = o.window_start_;
    window_len_ = o.window_len_;
    pos_ = o.pos_;
    size_ = o.size_;
    read_failed_ = o.read_failed_;
    o.fd_ = -1;
  }
  return *this;
}

GgufReader::~GgufReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Loads a new window that starts at pos_, looping because pread may return less than asked. It
// reads as much as fits, not just need, so the many small takes of a header cost few system calls.
// At the end of the file a shorter window is still a success if it covers need.
bool GgufReader::fill(std::size_t need) {
  if (fd_ < 0 || need > kBufferSize) return false;
  std::size_t got = 0;
  while (got < kBufferSize) {
    const ssize_t n = ::pread(fd_, storage_.get() + got, kBufferSize - got, static_cast<off_t>(pos_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept as a flag because the caller sees only false, which would otherwise look the same as
      // the end of the file.
      read_failed_ = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The window is replaced even when too few bytes came, while pos_ stays. Pointers handed out by
  // earlier takes no longer show the bytes they did.
  window_start_ = pos_;
  window_len_ = got;
  return got >= need;
}

// Gives a pointer into the window and moves past n bytes; on failure it gives null and the
// position stays. The pointer is good only until the next take or read, which may refill the
// buffer, so callers decode at once.
const std::uint8_t* GgufReader::take(std::size_t n) {
  // The order keeps the unsigned subtractions from wrapping. With a window of 131072 bytes from 0
  // and the position at 131070, a take of 8 finds 2 bytes left and refills from 131070.
  const bool inside = pos_ >= window_start_ && pos_ - window_start_ <= window_len_ &&
                      n <= window_len_ - (pos_ - window_start_);
  if (!inside && !fill(n)) return nullptr;
  const std::uint8_t* p = window_ + (pos_ - window_start_);
  pos_ += n;
  return p;
}

bool GgufReader::read(void* out, std::size_t n) {
  // A memory source goes through take whatever the length, as its window holds everything.
  if (n <= kBufferSize || fd_ < 0) {
    const std::uint8_t* p = take(n);
    if (!p) return false;
    // An empty span's window may be null, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out, p, n);
    return true;
  }
  // Longer than the buffer: read straight into the caller's memory, leaving the window as it was.
  // The position moves only once all n bytes are there, though a failure can leave out partly
  // written.
  auto* dst = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd_, dst + got, n - got, static_cast<off_t>(pos_ + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) read_failed_ = true;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  pos_ += n;
  return true;
}

// ---- values ----

GgufResult<std::uint32_t> read_u32(GgufReader& r) {
  const std::uint8_t* p = r.take(4);
  if (!p) return std::unexpected(r.short_read());
  return le32(p);
}

GgufResult<std::uint64_t> read_u64(GgufReader& r) {
  const std::uint8_t* p = r.take(8);
  if (!p) return std::unexpected(r.short_read());
  return le64(p);
}

GgufResult<std::string> read_gguf_string(GgufReader& r) {
  auto len = read_u64(r);
  if (!len) return std::unexpected(len.error());
  // Both checks come before the allocation, so a false length cannot ask for more memory than the
  // cap or the bytes left.
  if (*len > kMaxKeptString) return std::unexpected(GgufReadError::malformed());
  if (*len > r.remaining()) return std::unexpected(r.short_read());
  std::string out(static_cast<std::size_t>(*len), '\0');
  if (!r.read(out.data(), out.size())) return std::unexpected(r.short_read());
  // Holds for keys as well as values, since read_gguf_metadata reads both through here.
  if (!storage::json::is_valid_utf8(out)) return std::unexpected(GgufReadError::malformed());
  return out;
}

// Gives none for a value that is not one of the accepted integer types, but still moves past it,
// so the caller can go on to the next key.
GgufResult<std::optional<std::uint64_t>> read_uint_value(GgufReader& r, std::uint32_t type) {
  const std::size_t size = fixed_size(type);
  // The signed 8-bit and 16-bit types are left out and skipped like floats, bools, strings and
  // arrays.
  const bool number = type == 0 || type == 2 || type == 4 || type == 5 || type == 10 || type == 11;
  if (!number) {
    auto skipped = skip_value(r, type);
    if (!skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  const std::uint8_t* p = r.take(size);
  if (!p) return std::unexpected(r.short_read());
  switch (type) {
    case 0: return std::uint64_t{p[0]};
    case 2: return std::uint64_t{static_cast<std::uint16_t>(p[0] | p[1] << 8)};
    case 4: return std::uint64_t{le32(p)};
    case 5: {
      const auto v = static_cast<std::int32_t>(le32(p));
      // A negative number becomes 0 instead of wrapping to a huge one: -1 gives 0, not 2^64 - 1.
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    case 10: return le64(p);
    // Only type 11, the signed 64-bit integer, is left for this branch.
    default: {
      const auto v = static_cast<std::int64_t>(le64(p));
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
  }
}

GgufResult<void> skip_value(GgufReader& r, std::uint32_t type) { return skip_value_at(r, type, 0); }

GgufResult<GgufMetadata> read_gguf_metadata(GgufReader& r) {
  const std::uint8_t* magic = r.take(4);
  if (!magic) return std::unexpected(r.short_read());
  if (std::memcmp(magic, "GGUF", 4) != 0) return std::unexpected(GgufReadError::not_gguf());
  auto version = read_u32(r);
  if (!version) return std::unexpected(version.error());
  if (*version < 1 || *version > 3) return std::unexpected(GgufReadError::unsupported_version(*version));
  // The tensor count is not used here, but it must be read to reach the key count behind it.
  if (auto tensors = read_u64(r); !tensors) return std::unexpected(tensors.error());
  auto count = read_u64(r);
  if (!count) return std::unexpected(count.error());

  GgufMetadata meta;
  // The count needs no check of its own: each round consumes bytes, so a false one ends in a short
  // read or at the section cap.
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Checked between entries, so a single entry may run past the cap before the next round
    // refuses.
    if (past_section_cap(r)) return std::unexpected(GgufReadError::metadata_too_large());
    auto key = read_gguf_string(r);
    if (!key) return std::unexpected(key.error());
    auto type = read_u32(r);
    if (!type) return std::unexpected(type.error());

    // Where a wanted string goes; null for the other keys.
    std::optional<std::string>* text = nullptr;
    if (*key == "general.architecture") text = &meta.architecture;
    else if (*key == "general.name") text = &meta.name;
    else if (*key == "tokenizer.chat_template") text = &meta.chat_template;

    // A wanted key of another type falls through to the skip and its field stays none. When a key
    // comes twice before the loop ends, the later value replaces the earlier.
    if (text && *type == kTypeString) {
      auto value = read_gguf_string(r);
      if (!value) return std::unexpected(value.error());
      *text = std::move(*value);
    } else if (*key == "general.parameter_count") {
      auto value = read_uint_value(r, *type);
      if (!value) return std::unexpected(value.error());
      if (*value) meta.parameter_count = **value;
    } else {
      auto skipped = skip_value(r, *type);
      if (!skipped) return std::unexpected(skipped.error());
    }
    // Stops at the fourth value, so what follows is not read and damage there goes unnoticed;
    // walk_gguf_header is the one that goes through the whole header.
    if (meta.architecture && meta.name && meta.chat_template && meta.parameter_count) break;
  }
  return meta;
}

// Gives the bytes and the elements of one block, in that order. A Q4_0 row of 4096 elements is
// 4096 / 32 = 128 blocks of 18 bytes, 2304 bytes in all. For an unknown type the walk reports no
// data end rather than an error.
std::optional<TensorTypeSize> tensor_type_size(std::uint32_t type) {
  // The tensor types of the format's own numbering; gaps are types since withdrawn.
  switch (type) {
    case 0: return TensorTypeSize{4, 1};      // F32
    case 1: return TensorTypeSize{2, 1};      // F16
    case 2: return TensorTypeSize{18, 32};    // Q4_0
    case 3: return TensorTypeSize{20, 32};    // Q4_1
    case 6: return TensorTypeSize{22, 32};    // Q5_0
    case 7: return TensorTypeSize{24, 32};    // Q5_1
    case 8: return TensorTypeSize{34, 32};    // Q8_0
    case 9: return TensorTypeSize{36, 32};    // Q8_1
    case 10: return TensorTypeSize{84, 256};  // Q2_K
    case 11: return TensorTypeSize{110, 256}; // Q3_K
    case 12: return TensorTypeSize{144, 256}; // Q4_K
    case 13: return TensorTypeSize{176, 256}; // Q5_K
    case 14: return TensorTypeSize{210, 256}; // Q6_K
    case 15: return TensorTypeSize{292, 256}; // Q8_K
    case 16: return TensorTypeSize{66, 256};  // IQ2_XXS
    case 17: return TensorTypeSize{74, 256};  // IQ2_XS
    case 18: return TensorTypeSize{98, 256};  // IQ3_XXS
    case 19: return TensorTypeSize{50, 256};  // IQ1_S
    case 20: return TensorTypeSize{18, 32};   // IQ4_NL
    case 21: return TensorTypeSize{110, 256}; // IQ3_S
    case 22: return TensorTypeSize{82, 256};  // IQ2_S
    case 23: return TensorTypeSize{136, 256}; // IQ4_XS
    case 24: return TensorTypeSize{1, 1};     // I8
    case 25: return TensorTypeSize{2, 1};     // I16
    case 26: return TensorTypeSize{4, 1};     // I32
    case 27: return TensorTypeSize{8, 1};     // I64
    case 28: return TensorTypeSize{8, 1};     // F64
    case 29: return TensorTypeSize{56, 256};  // IQ1_M
    case 30: return TensorTypeSize{2, 1};     // BF16
    case 34: return TensorTypeSize{54, 256};  // TQ1_0
    case 35: return TensorTypeSize{66, 256};  // TQ2_0
    case 39: return TensorTypeSize{17, 32};   // MXFP4
    default: return std::nullopt;
  }
}

std::string_view text(HeaderRule rule) {
  switch (rule) {
    case HeaderRule::AlignmentNotU32: return "general.alignment is not stored as a u32";
    case HeaderRule::AlignmentNotPowerOfTwo: return "general.alignment is not a power of two";
    case HeaderRule::OffsetNotAligned: return "a tensor's offset is not a multiple of the alignment";
    case HeaderRule::DimensionTooLarge: return "a tensor dimension is 2^63 or more";
    case HeaderRule::ElementsOverflow: return "the product of a tensor's dimensions overflows";
    case HeaderRule::SizeOverflow: return "a tensor's offset plus its size overflows";
    case HeaderRule::DuplicateTensor: return "two tensors have one name";
    case HeaderRule::DuplicateKey: return "two keys have one name";
  }
  return "the header breaks the format";
}

namespace {

constexpr std::string_view kAlignmentKey = "general.alignment";
// Applies when the header has no general.alignment entry.
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::uint64_t kLimit63 = std::uint64_t{1} << 63;
// Names are told apart by their length and first bytes: a real name is far shorter (llama.cpp refuses
// tensor names of 64 bytes or more), and reading a hostile name whole could mean reading the whole file.
constexpr std::uint64_t kComparedNameBytes = 4096;
// Names kept per section for the duplicate check, as 64-bit hashes; a header listing more is checked no
// further, so a hostile count cannot make the walk hold gigabytes.
constexpr std::size_t kMaxComparedNames = std::size_t{1} << 20;

constexpr std::string_view kNameKey = "general.name";

// What the walk keeps of a name in place of its text: enough to find duplicates and to recognise
// the two keys whose values it reads.
struct NamePassed {
  std::uint64_t hash = 0;
  bool is_alignment = false;
  bool is_name = false;
};

// A key or tensor name read past: a hash of it, and whether it is "general.alignment".
GgufResult<NamePassed> pass_name(GgufReader& r) {
  const std::uint8_t* p = r.take(8);
  if (!p) return std::unexpected(r.short_read());
  const std::uint64_t len = le64(p);
  if (len > kMaxSkippedString) return std::unexpected(GgufReadError::malformed());
  if (len > r.remaining()) return std::unexpected(r.short_read());
  const std::uint64_t compared = std::min(len, kComparedNameBytes);
  NamePassed name;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](std::uint64_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  if (compared > 0) {
    const std::uint8_t* bytes = r.take(compared);
    if (!bytes) return std::unexpected(r.short_read());
    for (std::uint64_t i = 0; i < compared; ++i) mix(bytes[i]);
    // The length is compared first, so memcmp reads no further than the bytes taken.
    name.is_alignment =
        len == kAlignmentKey.size() && std::memcmp(bytes, kAlignmentKey.data(), kAlignmentKey.size()) == 0;
    name.is_name = len == kNameKey.size() && std::memcmp(bytes, kNameKey.data(), kNameKey.size()) == 0;
  }
  // Mixing in the length tells apart names that share their first 4096 bytes but not their size.
  for (int i = 0; i < 8; ++i) mix((len >> (8 * i)) & 0xFF);
  name.hash = h;
  // Moves to the end of the name: of one with 5000 bytes, 4096 were hashed and 904 are skipped
  // here.
  r.skip(len - compared);
  return name;
}

void remember(std::vector<std::uint64_t>& names, std::uint64_t hash) {
  // A full list is 2^20 hashes of 8 bytes, 8 MiB of them.
  if (names.size() < kMaxComparedNames) names.push_back(hash);
}

bool holds_twice(std::vector<std::uint64_t>& names) {
  // Sorting brings equal hashes side by side. It reorders the caller's list, which is not needed
  // in file order afterwards.
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) != names.end();
}

// What one tensor description says: the rule it breaks, or the end of its bytes when its size is known.
struct TensorFacts {
  // Never set together with end. With neither set, the tensor's size cannot be told.
  std::optional<HeaderRule> broken;
  // Counted from the start of the tensor data, not of the file.
  std::optional<std::uint64_t> end;
  bool empty = false;  // holds no byte
};

// The alignment must not be 0, as the offset is divided by it; the walk sees to that by judging no
// tensor once the alignment has broken a rule.
TensorFacts judge_tensor(std::span<const std::uint64_t> dims, std::uint32_t type, std::uint64_t offset,
                         std::uint64_t alignment) {
  for (auto d : dims)
    if (d >= kLimit63) return {HeaderRule::DimensionTooLarge, std::nullopt};
  std::uint64_t elements = 1;
  // Looked for before multiplying: dimensions of 2^40, 2^40 and 0 hold nothing, yet their product
  // would overflow before the zero was reached.
  if (std::ranges::find(dims, std::uint64_t{0}) != dims.end()) {
    elements = 0;
  } else {
    for (auto d : dims)
      if (__builtin_mul_overflow(elements, d, &elements) || elements >= kLimit63)
        return {HeaderRule::ElementsOverflow, std::nullopt};
  }
  if (offset % alignment != 0) return {HeaderRule::OffsetNotAligned, std::nullopt};
  // An empty tensor's offset is still checked for alignment above, but the flag keeps it from
  // moving the end of the data.
  if (elements == 0) return {std::nullopt, offset, true};
  const auto size = tensor_type_size(type);
  // A type this reader does not know, or a row that is not whole blocks: no size, and no fault of the file.
  if (!size || dims.empty() || dims[0] % size->block_elements != 0) return {};
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  // For example, 4096 x 2 elements of Q4_0 are 256 blocks of 18 bytes, 4608; at offset 64 the
  // tensor ends at 4672.
  if (__builtin_mul_overflow(elements / size->block_elements, size->block_bytes, &bytes) ||
      __builtin_add_overflow(offset, bytes, &end))
    return {HeaderRule::SizeOverflow, std::nullopt};
  return {std::nullopt, end};
}

// A string value read past, its bytes kept in `kept` when it holds 1 to keep_max of them; the same checks as
// a skip. (An out parameter: g++ 12 misjudges an optional string inside an expected as uninitialised.)
GgufResult<void> pass_string_keeping(GgufReader& r, std::uint64_t keep_max, std::optional<std::string>& kept) {
  const std::uint8_t* p = r.take(8);
  if (!p) return std::unexpected(r.short_read());
  const std::uint64_t len = le64(p);
  if (len > kMaxSkippedString) return std::unexpected(GgufReadError::malformed());
  if (len > r.remaining()) return std::unexpected(r.short_read());
  // An empty or overlong string is no error: it is passed and kept stays as it was.
  if (len == 0 || len > keep_max) {
    r.skip(len);
    return {};
  }
  // Unlike read_gguf_string, this makes no UTF-8 test: the name is kept byte for byte.
  std::string bytes(static_cast<std::size_t>(len), '\0');
  if (!r.read(bytes.data(), bytes.size())) return std::unexpected(r.short_read());
  kept = std::move(bytes);
  return {};
}

}  // namespace

GgufResult<TensorExtent> walk_gguf_header(GgufReader& r) {
  // The smallest key/value entry (empty key, type, one byte) and tensor description (empty name, no
  // dimension, type, offset).
  constexpr std::uint64_t kMinEntry = 8 + 4 + 1;
  // 24 bytes, so with 1000 bytes left a header may claim at most 41 tensors, and at most 1000 / 13
  // = 76 keys.
  constexpr std::uint64_t kMinTensor = 8 + 4 + 4 + 8;
  constexpr std::uint32_t kMaxDims = 4;
  const std::uint8_t* magic = r.take(4);
  if (!magic) return std::unexpected(r.short_read());
  if (std::memcmp(magic, "GGUF", 4) != 0) return std::unexpected(GgufReadError::not_gguf());
  auto version = read_u32(r);
  if (!version) return std::unexpected(version.error());
  if (*version < 1 || *version > 3) return std::unexpected(GgufReadError::unsupported_version(*version));
  auto tensors = read_u64(r);
  if (!tensors) return std::unexpected(tensors.error());
  auto count = read_u64(r);
  if (!count) return std::unexpected(count.error());
  if (*count > r.remaining() / kMinEntry || *tensors > r.remaining() / kMinTensor)
    return std::unexpected(GgufReadError::malformed());

  // Version 1 wrote its counts and lengths in 32 bits: neither its sizes nor its rules are judged here.
  const bool judged = *version >= 2;
  // Turns false at the first tensor whose size is unknown, and then no data end is given.
  bool sized = judged;
  std::optional<HeaderRule> broken;
  // Keeps the first broken rule only. The walk goes on regardless, because a header that cannot be
  // read to its end is an error and outranks a broken rule.
  auto breaks = [&](HeaderRule rule) {
    if (judged && !broken) broken = rule;
  };
  std::vector<std::uint64_t> names;
  std::uint64_t alignment = kDefaultAlignment;
  std::optional<std::string> model_name;
  bool name_seen = false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (past_section_cap(r)) return std::unexpected(GgufReadError::metadata_too_large());
    auto key = pass_name(r);
    if (!key) return std::unexpected(key.error());
    remember(names, key->hash);
    auto type = read_u32(r);
    if (!type) return std::unexpected(type.error());
    // Type 4 is u32. Of several such entries the last sets the alignment, and the duplicate check
    // then reports them.
    if (key->is_alignment && *type == 4) {
      auto value = read_u32(r);
      if (!value) return std::unexpected(value.error());
      alignment = *value;
      continue;
    }
    if (key->is_alignment) breaks(HeaderRule::AlignmentNotU32);
    // The model's own name, read by its length as the string it is; only its first entry counts (a second
    // one breaks the rule against duplicate keys anyway).
    if (key->is_name && *type == kTypeString && !name_seen) {
      name_seen = true;
      if (auto passed = pass_string_keeping(r, kMaxModelName, model_name); !passed)
        return std::unexpected(passed.error());
      continue;
    }
    // A first entry that is not a string also uses up the name, so a later string entry is
    // skipped.
    if (key->is_name) name_seen = true;
    if (auto skipped = skip_value(r, *type); !skipped) return std::unexpected(skipped.error());
  }
  if (holds_twice(names)) breaks(HeaderRule::DuplicateKey);
  // Zero has no single bit either, so it is caught here and never reaches the division in
  // judge_tensor.
  if (!std::has_single_bit(alignment)) breaks(HeaderRule::AlignmentNotPowerOfTwo);

  // Keys and tensors are compared separately: a tensor may have the same name as a key.
  names.clear();
  // Tensors may be described in any order, so the data ends at the largest end, not at the last
  // one's.
  std::uint64_t furthest = 0;
  for (std::uint64_t i = 0; i < *tensors; ++i) {
    auto name = pass_name(r);
    if (!name) return std::unexpected(name.error());
    remember(names, name->hash);
    auto dims = read_u32(r);
    if (!dims) return std::unexpected(dims.error());
    // Must come before the loop below, which writes one slot of ne for each dimension.
    if (*dims > kMaxDims) return std::unexpected(GgufReadError::malformed());
    std::array<std::uint64_t, kMaxDims> ne{};
    for (std::uint32_t d = 0; d < *dims; ++d) {
      auto n = read_u64(r);
      if (!n) return std::unexpected(n.error());
      ne[d] = *n;
    }
    auto type = read_u32(r);
    if (!type) return std::unexpected(type.error());
    auto offset = read_u64(r);
    if (!offset) return std::unexpected(offset.error());
    // The description was still read in full, as the next one starts behind it; only the judging
    // is left out.
    if (!judged || broken) continue;
    // The span is cut to the dimensions read: the unused zeros in ne would make each shorter
    // tensor look empty.
    const auto facts = judge_tensor(std::span(ne.data(), *dims), *type, *offset, alignment);
    if (facts.broken) breaks(*facts.broken);
    else if (!facts.end) sized = false;
    else if (!facts.empty) furthest = std::max(furthest, *facts.end);
  }
  // A last value skipped past the end of the file: the header itself is cut.
  if (r.position() > r.size()) return std::unexpected(r.short_read());
  if (holds_twice(names)) breaks(HeaderRule::DuplicateTensor);

  TensorExtent extent;
  extent.file_size = r.size();
  extent.broken = broken;
  extent.name = std::move(model_name);
  // data_end stays unset, so the caller learns the broken rule, if there is one, but no size.
  if (broken || !sized) return extent;
  // No tensor holds a byte, so the file need only reach the end of the header, without padding.
  if (furthest == 0) {
    extent.data_end = r.position();
    return extent;
  }
  const std::uint64_t header_end = r.position();
  std::uint64_t data_offset = 0;
  std::uint64_t end = 0;
  // Rounds the header's end up to the alignment: 1000 with 32 becomes 1031, less 1031 % 32 = 7, so
  // 1024. Tensors reaching 4672 then end at byte 5696. An overflow leaves data_end unset.
  if (__builtin_add_overflow(header_end, alignment - 1, &data_offset)) return extent;
  data_offset -= data_offset % alignment;
  if (__builtin_add_overflow(data_offset, furthest, &end)) return extent;
  extent.data_end = end;
  return extent;
}

GgufResult<TensorExtent> walk_gguf_header(const std::filesystem::path& path) {
  auto reader = GgufReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  return walk_gguf_header(*reader);
}

// Fails only when the header cannot be read through. A broken rule or an unknown size is in the
// extent, which is dropped here, and still counts as success.
GgufResult<void> check_gguf_header(GgufReader& r) {
  if (auto walked = walk_gguf_header(r); !walked) return std::unexpected(walked.error());
  return {};
}

GgufResult<void> check_gguf_header(const std::filesystem::path& path) {
  auto reader = GgufReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  return check_gguf_header(*reader);
}

GgufResult<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path) {
  auto reader = GgufReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  return read_gguf_metadata(*reader);
}

// ---- families ----

ModelFamily detect_family(std::string_view architecture, std::string_view name, std::string_view chat_template) {
  // The name is tested before the architecture, which models of several families can share:
  // "llama" with a name holding "mistral" is Mistral. Among names the first match wins, so one
  // with both "hermes" and "mistral" is Mistral too.
  const std::string arch = lower_ascii(architecture);
  const std::string n = lower_ascii(name);
  if (contains_any(n, std::array<std::string_view, 5>{"mistral", "mixtral", "ministral", "devstral", "codestral"}))
    return ModelFamily::Mistral;
  if (contains(n, "hermes") || contains(n, "nous")) return ModelFamily::Hermes;
  if (contains(n, "qwen")) return ModelFamily::Qwen;
  if (contains(n, "gemma")) return ModelFamily::Gemma;
  if (contains(n, "phi")) return ModelFamily::Phi;
  if (contains(n, "deepseek")) return ModelFamily::DeepSeek;
  if (contains_any(arch, std::array<std::string_view, 3>{"mistral", "mixtral", "ministral"})) return ModelFamily::Mistral;
  if (contains(arch, "qwen")) return ModelFamily::Qwen;
  if (contains(arch, "gemma")) return ModelFamily::Gemma;
  if (contains(arch, "phi")) return ModelFamily::Phi;
  if (contains(arch, "deepseek")) return ModelFamily::DeepSeek;
  // Llama is found by architecture alone; the word in a name decides nothing.
  if (contains(arch, "llama")) return ModelFamily::Llama;
  // The template is consulted last, when neither name nor architecture matched.
  if (contains(lower_ascii(chat_template), "<tool_call>")) return ModelFamily::Hermes;
  return ModelFamily::Unknown;
}

ChatTemplateFamily infer_chat_template_family(const GgufMetadata& meta) {
  const std::string_view raw = meta.chat_template ? std::string_view(*meta.chat_template) : std::string_view();
  // An absent and an empty template are treated alike: only the name and architecture are left to
  // go by.
  if (raw.empty()) return from_model_family(family_of(meta, ""));
  const std::string t = lower_ascii(raw);
  if (contains(t, "<|start_header_id|>") || contains(t, "<|python_tag|>")) return ChatTemplateFamily::Llama3;
  if (contains(t, "[inst]") || contains(t, "[/inst]")) return ChatTemplateFamily::Mistral;
  if (contains(t, "<|im_start|>") || contains(t, "<|im_end|>")) return ChatTemplateFamily::ChatMl;
  if (contains(t, "<start_of_turn>") || contains(t, "<end_of_turn>")) return ChatTemplateFamily::Gemma;
  // All three markers are required, so a template with only some of them goes on to the later
  // tests.
  if (contains(t, "<|user|>") && contains(t, "<|assistant|>") && contains(t, "<|end|>")) return ChatTemplateFamily::Phi3;
  if (contains(t, "<｜user｜>") ||
      contains(t, "<｜begin▁of▁sentence｜>"))
    return ChatTemplateFamily::ChatMl;
  // Passing the template lets "<tool_call>" still lead to Hermes, and so to ChatMl.
  return from_model_family(family_of(meta, raw));
}

// None means no override is picked. The names returned are literals, so the view stays valid after
// meta is gone.
std::optional<std::string_view> pick_chat_template_override(const GgufMetadata& meta) {
  const std::string_view raw = meta.chat_template ? std::string_view(*meta.chat_template) : std::string_view();
  if (raw.empty()) return std::nullopt;
  const std::string t = lower_ascii(raw);
  // Written in lower case because they are looked for in the lowered template. One match is enough
  // to leave the model's template in place.
  static constexpr std::array<std::string_view, 9> kToolMarkers = {
      "[tool_calls]", "[available_tools]", "<tool_call>", "<|python_tag|>", ">>>all", "functools[",
      "<|channel|>", "<｜tool▁calls▁begin｜>", "toolcall"};
  if (contains_any(t, kToolMarkers)) return std::nullopt;
  // Only this Llama 3 marker is tested, since "<|python_tag|>" has already returned none as a tool
  // marker.
  if (contains(t, "<|start_header_id|>")) return "llama3";
  if (contains(t, "[inst]") || contains(t, "[/inst]")) return std::nullopt;
  if (contains(t, "<|im_start|>") || contains(t, "<|im_end|>")) return "chatml";
  if (contains(t, "<start_of_turn>") || contains(t, "<end_of_turn>")) return std::nullopt;
  if (contains(t, "<|user|>") && contains(t, "<|assistant|>")) return std::nullopt;
  if (contains(t, "<｜user｜>")) return std::nullopt;
  if (contains(t, "<｜begin▁of▁sentence｜>")) return std::nullopt;
  // Hermes can come only from the name here, as a template with "<tool_call>" has returned above.
  switch (family_of(meta, raw)) {
    case ModelFamily::Llama: return "llama3";
    case ModelFamily::Qwen:
    case ModelFamily::Hermes: return "chatml";
    default: return std::nullopt;
  }
}

}  // namespace quorva::llm::gguf_meta
