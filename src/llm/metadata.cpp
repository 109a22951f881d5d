/*
 * Builds a model's metadata record in layers: the sidecar, values sniffed from a GGUF head, the
 * file stem, then fixed defaults. Empty text, a zero number and a name equal to the stem mark a
 * field as still open, which is how a later layer knows to leave an earlier answer alone. Numbers
 * come from finding a key's bytes in the head and reading at a fixed offset; only the display name
 * needs the full header walk. The capability checks then run on the same head and header name, so
 * the file is not read again for them.
 */
#include "llm/metadata.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "diagnostics/text.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/metadata/capabilities.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm::metadata {
namespace {

using gguf_sniff::HeadView;

// Metadata counts the key markers only; the text-encoder flag and vision tensor names do not count here.
constexpr std::size_t kMetadataVisionMarkers = 15;

// Where to find one number in the head and which values to believe; min and max are both
// inclusive.
struct NumericKey {
  std::string_view pattern;
  std::size_t value_offset;  // the key, then the four bytes of the GGUF value type
  std::uint32_t min;
  std::uint32_t max;
};

// The offset is the pattern's own length plus 4: ".context_length" has 15 bytes, so its value
// starts 19 bytes after the match. A changed pattern needs a new offset. The leading dot lets the
// key match behind whatever architecture prefix the file uses.
constexpr NumericKey kContextLength{".context_length", 19, 1, 1'048'576};
// The upper bound is the last index of kFileTypes, so the two change together.
constexpr NumericKey kFileType{"general.file_type", 21, 0, 32};
constexpr NumericKey kBlockCount{".block_count", 16, 1, 512};
constexpr NumericKey kHeadCount{".attention.head_count", 25, 1, 512};
constexpr NumericKey kHeadCountKv{".attention.head_count_kv", 28, 1, 512};
constexpr NumericKey kEmbeddingLength{".embedding_length", 21, 256, 32'768};

// Indexed by the file type number, so the order is fixed: 7 is "Q8_0", 15 is "Q4_K_M". The empty
// entries hold the places of numbers without a label.
constexpr std::array<std::string_view, 33> kFileTypes = {
    "F32",    "F16",     "Q4_0",   "Q4_1",   "",       "",      "",       "Q8_0",   "Q5_0",    "Q5_1",  "Q2_K",
    "Q3_K_S", "Q3_K_M",  "Q3_K_L", "Q4_K_S", "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K",  "IQ2_XXS", "IQ2_XS", "Q2_K_S",
    "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",  "IQ3_M", "IQ2_S",  "IQ2_M",  "IQ4_XS",  "IQ1_M", "BF16"};

struct FamilyToken {
  std::string_view token;
  std::string_view label;
};

// Tokens are in lower case because they are compared with lowered stem tokens by equality; several
// spellings share one label.
constexpr FamilyToken kFamilyTokens[] = {
    {"gemma", "gemma"},       {"gemma2", "gemma"},     {"gemma3", "gemma"},   {"gemma4", "gemma"},
    {"llama", "llama"},       {"llama2", "llama"},     {"llama3", "llama"},   {"llama4", "llama"},
    {"qwen", "qwen"},         {"qwen2", "qwen"},       {"qwen3", "qwen"},     {"qwen2vl", "qwen"},
    {"mistral", "mistral"},   {"mixtral", "mistral"},  {"phi", "phi"},        {"phi2", "phi"},
    {"phi3", "phi"},          {"phi4", "phi"},         {"deepseek", "deepseek"}, {"yi", "yi"},
    {"command", "command"},   {"stablelm", "stablelm"}, {"tinyllama", "tinyllama"}};

// The little-endian u32 at the first match of the key plus its offset, when inside the head and the range.
std::optional<std::uint32_t> head_u32(HeadView head, const NumericKey& key) {
  // Only the first match is tried; if its value is cut off or out of range, there is no second
  // search.
  const auto at = gguf_sniff::find_bytes(head, key.pattern);
  if (!at) return std::nullopt;
  const std::size_t pos = *at + key.value_offset;
  // The position is compared with the size first, because the unsigned subtraction would wrap if
  // the position lay past the end.
  if (pos > head.size() || head.size() - pos < 4) return std::nullopt;
  const std::uint32_t v = static_cast<std::uint32_t>(head[pos]) | static_cast<std::uint32_t>(head[pos + 1]) << 8 |
                          static_cast<std::uint32_t>(head[pos + 2]) << 16 |
                          static_cast<std::uint32_t>(head[pos + 3]) << 24;
  if (v < key.min || v > key.max) return std::nullopt;
  return v;
}

// Zero means not set, and a missing or out-of-range value leaves it at zero.
void fill_if_zero(std::uint32_t& field, HeadView head, const NumericKey& key) {
  if (field != 0) return;
  if (auto v = head_u32(head, key)) field = *v;
}

// Last case-insensitive occurrence of `needle` in `text`.
std::optional<std::size_t> rfind_ci(std::string_view text, std::string_view needle) {
  // Callers cut the original text at the offset found in the lowered copy, which works only
  // because ASCII lowering keeps the byte count.
  const std::string t = filename::ascii_lower(text);
  const std::string n = filename::ascii_lower(needle);
  const auto at = std::string_view(t).rfind(n);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// "unknown" is the placeholder the record gets when no label was found, so it must not be shown in
// a name as if it were one.
bool known_quantization(std::string_view q) { return !q.empty() && q != "unknown"; }

std::optional<gguf_sniff::HeadView> view(const std::optional<gguf_sniff::Head>& head) {
  if (!head) return std::nullopt;
  return gguf_sniff::HeadView(*head);
}

// The character that text::shown puts in place of what it cannot show.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// The extension is expected without its dot; ".gguf" would give Other.
ModelFormat ModelFormat::from_extension(std::string_view extension) {
  const std::string e = filename::ascii_lower(extension);
  if (e == "gguf") return Gguf;
  if (e == "safetensors") return Safetensors;
  if (e == "litertlm") return LiteRtLm;
  return Other;
}

// The size test comes first so that a number past the table is never used as an index.
std::optional<std::string_view> file_type_label(std::uint32_t file_type) {
  if (file_type >= kFileTypes.size() || kFileTypes[file_type].empty()) return std::nullopt;
  return kFileTypes[file_type];
}

// Tries a product first, then single pieces. For "8x7B" the left side is 8, the right side loses
// its "B" to become 7, and the result is 56. When either side is not a number or the product is
// outside 0 to 10,000, the whole label goes on to the piece search.
std::optional<float> parse_size_label(std::string_view text) {
  const std::string_view label = filename::trim(text);
  if (label.empty()) return std::nullopt;
  if (const auto x = label.find_first_of("xX"); x != std::string_view::npos) {
    const auto left = filename::parse_decimal(filename::trim(label.substr(0, x)));
    std::string_view right = filename::trim(label.substr(x + 1));
    if (!right.empty() && (right.back() == 'B' || right.back() == 'b')) right.remove_suffix(1);
    const auto right_value = filename::parse_decimal(right);
    if (left && right_value) {
      const float product = *left * *right_value;
      if (product > 0.0f && product < 10000.0f) return product;
    }
  }
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is handled too; the length test comes first
  // and keeps that step from reading a character.
  for (std::size_t i = 0; i <= label.size(); ++i) {
    if (i < label.size() && label[i] != ' ' && label[i] != '-' && label[i] != '/' && label[i] != '_') continue;
    const std::string_view piece = label.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (auto v = filename::parse_param_token(piece)) return v;
    // Millions become billions here: "270M" gives 270 / 1000 = 0.27.
    if (piece.back() == 'M' || piece.back() == 'm') {
      const auto v = filename::parse_decimal(piece.substr(0, piece.size() - 1));
      if (v && *v > 0.0f && *v < 100000.0f) return *v / 1000.0f;
    }
  }
  return std::nullopt;
}

// With the label "Q4_K_M", the stem "qwen2-7b-instruct-q4_k_m" is cut to "qwen2-7b-instruct" and "
// (Q4_K_M)" is added after the title-cased tokens. The last match is used, and whatever follows it
// in the stem is dropped too.
std::string display_name_from_stem(std::string_view stem, std::string_view quantization) {
  std::string_view rest = stem;
  const bool known = known_quantization(quantization);
  if (known) {
    std::string needle(1, '-');
    needle += quantization;
    auto at = rfind_ci(stem, needle);
    // The "_" form is tried only when no "-" form exists; if neither does, the whole stem is kept
    // and the label is still appended.
    if (!at) {
      needle[0] = '_';
      at = rfind_ci(stem, needle);
    }
    if (at) rest = stem.substr(0, *at);
  }
  std::string out;
  for (auto token : filename::split_tokens(rest)) {
    if (!out.empty()) out += ' ';
    out += filename::title_case_token(token);
  }
  if (known) {
    out += " (";
    out += quantization;
    out += ')';
  }
  return diagnostics::text::shown(out);
}

std::optional<std::string> shown_header_name(std::string_view bytes) {
  namespace text = diagnostics::text;
  std::string out = text::shown(bytes);
  // One visible character is enough to accept the whole text, which is returned uncut, outer
  // spaces included.
  for (std::size_t pos = 0; pos < out.size();) {
    const auto d = text::decode(out, pos);
    if (d.code_point != kReplacement && !text::is_unicode_space(d.code_point)) return out;
    pos += d.length;
  }
  return std::nullopt;
}

// A header that cannot be walked and one that breaks a rule both give nothing, so callers fall
// back to the stem.
std::optional<std::string> header_name_of(const std::filesystem::path& path) {
  auto walked = gguf_meta::walk_gguf_header(path);
  if (!walked || walked->broken) return std::nullopt;
  return std::move(walked->name);
}

ModelMetadata parse_model_metadata(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                                   const FileRead& read) {
  const auto& head = read.head;
  ModelMetadata m;
  const std::string stem = filename::file_stem_lossy(path);
  m.format = ModelFormat::from_extension(filename::extension_lossy(path));
  // The stem stands in for both until something better turns up; the name is compared with it
  // again further down.
  m.id = stem;
  m.name = stem;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size query gives 0 instead of an error, and the sidecar's size may still replace it.
  m.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);

  // Empty and zero sidecar fields are passed over. The vision flag can only be switched on here,
  // so a sidecar without it still leaves the head to decide.
  if (sidecar) {
    if (!sidecar->id.empty()) m.id = sidecar->id;
    if (sidecar->family && !sidecar->family->empty()) m.family = filename::normalize_family(*sidecar->family);
    if (sidecar->size_bytes != 0) m.size_bytes = sidecar->size_bytes;
    if (sidecar->vision_embedded) m.vision_supported = true;
  }

  // Both the extension and the head's own bytes must say GGUF before any value is sniffed.
  if (m.format == ModelFormat::Gguf && head && gguf_sniff::is_gguf_head(*head)) {
    const HeadView h = *head;
    if (m.family.empty())
      if (auto arch = gguf_sniff::sniff_string_after_key(h, "general.architecture"))
        m.family = filename::normalize_family(*arch);
    // The name as the header stores it, spaces and all, not the head sniff's first word.
    if (read.header_name)
      if (auto name = shown_header_name(*read.header_name)) m.name = std::move(*name);
    if (auto ctx = head_u32(h, kContextLength)) m.context_window = *ctx;
    if (m.quantization.empty())
      if (auto ft = head_u32(h, kFileType))
        if (auto label = file_type_label(*ft)) m.quantization = std::string(*label);
    // Written as a negated comparison so that a NaN would also count as not set.
    if (!(m.parameters_billions > 0.0f))
      if (auto label = gguf_sniff::sniff_string_after_key(h, "general.size_label"))
        if (auto billions = parse_size_label(*label)) m.parameters_billions = *billions;
    fill_if_zero(m.layer_count, h, kBlockCount);
    fill_if_zero(m.head_count, h, kHeadCount);
    fill_if_zero(m.head_count_kv, h, kHeadCountKv);
    fill_if_zero(m.embedding_length, h, kEmbeddingLength);
    if (!m.vision_supported) m.vision_supported = gguf_sniff::head_has_embedded_vision(h, kMetadataVisionMarkers);
  }

  const auto tokens = filename::split_tokens(stem);
  // The stem is consulted only for what the sidecar and the head left open.
  if (m.quantization.empty())
    if (auto q = filename::extract_quantization_from_stem(stem)) m.quantization = std::move(*q);
  if (!(m.parameters_billions > 0.0f)) {
    // The first token that reads as a parameter count wins.
    for (auto token : tokens) {
      if (auto v = filename::parse_param_token(token)) {
        m.parameters_billions = *v;
        break;
      }
    }
  }
  if (m.family.empty()) {
    for (auto token : tokens) {
      const std::string lowered = filename::ascii_lower(token);
      // The whole token must match: "qwen3" gives "qwen", while a token "qwen25" matches nothing
      // and the next one is tried.
      const auto* hit = std::find_if(std::begin(kFamilyTokens), std::end(kFamilyTokens),
                                     [&](const FamilyToken& f) { return f.token == lowered; });
      if (hit != std::end(kFamilyTokens)) {
        m.family = std::string(hit->label);
        break;
      }
    }
  }
  // Must follow the quantisation steps, since the label is cut out of the stem and shown in
  // parentheses. A header name identical to the stem is rebuilt as well.
  if (m.name.empty() || m.name == stem) m.name = display_name_from_stem(stem, m.quantization);

  // The checks get the raw stem, not the display name or the sidecar's id.
  const auto sources = capabilities::sources_of(stem, head, read.header_name);
  m.thinking_supported = capabilities::detect_thinking_support(sources, sidecar);
  m.audio_supported = capabilities::detect_audio_support(sources, sidecar);
  m.multimodal_capable = capabilities::detect_multimodal_capable(sources, sidecar);

  // Placeholders come last, because the steps above take empty or zero to mean that a value is
  // still wanted.
  if (m.family.empty()) m.family = "unknown";
  if (m.quantization.empty()) m.quantization = "unknown";
  if (m.context_window == 0) m.context_window = 8192;
  if (m.name.empty()) m.name = diagnostics::text::shown(m.id);
  return m;
}

ModelMetadata parse_model_metadata(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  const auto head = gguf_sniff::read_head(path);
  // The local head stays alive until the call below returns, as the view is made from it.
  FileRead read{view(head), std::nullopt};
  // The header is walked only when the head's bytes say GGUF; an unreadable file still gets a
  // record from its sidecar, its name and the defaults.
  if (head && gguf_sniff::is_gguf_head(*head)) read.header_name = header_name_of(path);
  return parse_model_metadata(path, sidecar, read);
}

// A fresh record carries the id, family and size only. Its family can be the placeholder
// "unknown", and its size is 0 when the file's size could not be read.
ModelSidecar sidecar_or_fresh(const std::filesystem::path& path, std::optional<ModelSidecar> sidecar) {
  if (sidecar) return std::move(*sidecar);
  const ModelMetadata meta = parse_model_metadata(path, std::nullopt);
  ModelSidecar fresh;
  fresh.id = meta.id;
  fresh.family = meta.family;
  fresh.size_bytes = meta.size_bytes;
  return fresh;
}

}  // namespace quorva::llm::metadata
