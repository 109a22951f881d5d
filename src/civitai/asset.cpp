/*
 * Turns the catalog's parsed JSON into raw records, and those into the program's own records,
 * which then write themselves as JSON. A reader lists its keys, and a visitor gets the position of
 * a key found in that list, picks a policy and a value kind for it, and fills the field. Readers
 * with a required key check afterwards that it came. The conversions then apply the program's
 * rules: well-formed digests, sizes in bytes, still pictures under one host, trimmed words.
 * Nothing is shared between calls, but reading moves image parameters out of the tree, so a tree
 * serves one reading.
 */
#include "civitai/asset.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "civitai/client.hpp"
#include "diagnostics/text.hpp"

namespace quorva::civitai::asset {
namespace {

using storage::json::Error;
using storage::json::FieldSet;
using storage::json::StructSpec;

// ---- value kinds ----

Result<std::uint64_t> id_value(const Reader& rd, const Node& n) { return rd.integer<std::uint64_t>(n); }
// These wrappers give the reader's methods one shape, (Reader, Node) to Result, so that a policy
// can take them, or a record_value<T>, as its `read` argument.
Result<std::uint32_t> u32_value(const Reader& rd, const Node& n) { return rd.integer<std::uint32_t>(n); }
Result<double> f64_value(const Reader& rd, const Node& n) { return rd.f64(n); }

// Any number; one beyond the f32 range becomes an infinity, as a narrowing would.
Result<float> f32_value(const Reader& rd, const Node& n) {
  auto d = rd.f64(n);
  if (!d) return std::unexpected(d.error());
  // The range is tested before the cast because converting a double outside the float range is
  // undefined in C++. So 1e39 gives infinity and -1e39 negative infinity.
  if (*d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (*d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(*d);
}

Result<std::string> text_value(const Reader& rd, const Node& n) { return rd.string(n); }
Result<std::vector<std::string>> texts_value(const Reader& rd, const Node& n) { return rd.string_list(n); }
Result<bool> bool_value(const Reader& rd, const Node& n) { return rd.boolean(n); }

// Makes a nested record usable as a value kind: record_value<RawHashes> fits a policy just as
// text_value does, and an error inside the nested record comes back as the error of the outer
// field.
template <class T>
Result<T> record_value(const Reader& rd, const Node& n) {
  return T::read(rd, n);
}

template <class T>
Result<std::vector<T>> records_value(const Reader& rd, const Node& n) {
  return rd.list(n, [&rd](const Node& item) { return T::read(rd, item); });
}

// The members are moved out of the parsed tree: every answer is read from a tree of its own that is dropped
// right after (parse_civitai_json), and read_struct looks at a value only once. Copying them instead costs a
// large share of the reading time of a model answer (a few thousand images, each with its parameters).
Result<ImageMeta> meta_value(const Reader& rd, const Node& n) {
  // The kind is checked before anything is moved, so a value of the wrong kind is reported with
  // its node still intact.
  if (n.kind != Node::Kind::object) return std::unexpected(rd.invalid_type(n, "a map"));
  // Casting const away is valid only while the node itself was not created const. Afterwards its
  // members are in a moved-from state, so nothing may look for the parameters in the tree again;
  // they live on in the returned record.
  return ImageMeta{std::move(const_cast<Node&>(n).members)};
}

// ---- the four policies ----
// `read` is one of the value kinds above; a policy decides what absent and null mean.

template <class T, class F>
std::optional<Error> required(T& field, const Reader& rd, const Node& n, F read) {
  // The body equals that of `defaulted`; only null is refused here. Absence is caught by the
  // storage::json::require call at the end of the reader, so a required field also needs its index
  // in that call, or a missing key would pass as the empty value.
  return storage::json::assign(field, read(rd, n));
}

template <class T, class F>
std::optional<Error> optional(std::optional<T>& field, const Reader& rd, const Node& n, F read) {
  // Null is handled by rd.optional before `read` is reached, so the value kinds need no null case
  // of their own. An absent key never gets here, and the field keeps its initial nullopt.
  return storage::json::assign(field, rd.optional(n, [&](const Node& v) { return read(rd, v); }));
}

template <class T, class F>
std::optional<Error> null_defaulted(T& field, const Reader& rd, const Node& n, F read) {
  // After reading, a null can no longer be told from an absent key or from an empty value that was
  // really sent. Use `optional` where that difference matters.
  return storage::json::assign(field, client::default_on_null(n, [&](const Node& v) { return read(rd, v); }));
}

// Absence leaves the field's empty value; null reaches the reader and fails.
template <class T, class F>
std::optional<Error> defaulted(T& field, const Reader& rd, const Node& n, F read) {
  return storage::json::assign(field, read(rd, n));
}

// The raw records are JSON objects only.
template <class Visit>
Result<FieldSet> read_object(const Reader& rd, const Node& node, const StructSpec& spec, Visit&& visit) {
  // Keeps the array form of a struct away from read_struct. RawLoraImage::read calls read_struct
  // directly because it accepts that form too.
  if (node.kind != Node::Kind::object) return std::unexpected(rd.invalid_type(node, "struct " + std::string(spec.name)));
  return storage::json::read_struct(rd, node, spec, std::forward<Visit>(visit));
}

// The order of the names matters: the position of a key in `fields` is the index given to the
// visitor and to require. Reordering a kFields array means renumbering the cases that go with it.
template <std::size_t N>
StructSpec spec_of(std::string_view name, const std::array<std::string_view, N>& fields) {
  return StructSpec{name, fields, 0, 0};
}

// The default of 64 digits fits a SHA-256 (32 bytes, two digits each); a CRC32 is asked for with
// 8. The length must match exactly, so an empty text or one with a prefix such as "0x" fails.
bool is_hex_digest(std::string_view s, std::size_t digits = 64) {
  if (s.size() != digits) return false;
  for (char c : s) {
    // Comparing plain ranges keeps the answer independent of the locale, and bytes outside ASCII
    // simply fail.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Bytes outside A to Z pass unchanged, so the parts of a multi-byte UTF-8 character are never
// altered.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths are needed before the loop, which uses one index for both texts.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Converts a size in KiB to whole bytes. Rounding makes up for a shortened fraction: 0.977 times
// 1024 is 1000.448, which gives 1000.
std::uint64_t bytes_from_kib(double kib) {
  const double bytes = std::round(kib * 1024.0);
  // Written as a negated test on purpose: every comparison with NaN is false, so `bytes <= 0`
  // would let NaN through to the integer cast.
  if (!(bytes > 0)) return 0;  // negative or not a number
  // The bound is 2^64, the first value too large for the result, and a double holds it exactly.
  // Larger sizes and infinity stop at the maximum, since casting them would be undefined.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// `from` must not be empty, because an empty text is found at every position and the loop would
// not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string trimmed(std::string_view s) { return std::string(diagnostics::text::trim(s)); }

void write_texts(Writer& w, const std::vector<std::string>& list) { w.strings(list); }

}  // namespace

const Node* ImageMeta::find(std::string_view key) const {
  // Walking backwards makes the last of several equal keys win without changing the stored order.
  // The pointer refers into `members` and is good only while that vector stays unchanged.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  // A null pointer means the key is missing; a key sent with a JSON null gives a pointer to a node
  // of kind null instead.
  return nullptr;
}

// ---- readers ----

Result<RawHashes> RawHashes::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"SHA256", "CRC32"};
  RawHashes r;
  auto seen = read_object(rd, node, spec_of("RawHashes", kFields), [&](std::size_t i, const Node& v) {
    return i == 0 ? optional(r.sha256, rd, v, text_value) : optional(r.crc32, rd, v, text_value);
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawFileMeta> RawFileMeta::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"format"};
  RawFileMeta r;
  auto seen = read_object(rd, node, spec_of("RawFileMeta", kFields),
                          [&](std::size_t, const Node& v) { return optional(r.format, rd, v, text_value); });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawNestedModel> RawNestedModel::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"name", "type"};
  RawNestedModel r;
  auto seen = read_object(rd, node, spec_of("RawNestedModel", kFields), [&](std::size_t i, const Node& v) {
    // Both fields have the same type, so the conditional yields a reference to the chosen one and
    // the policy writes straight into the record.
    return optional(i == 0 ? r.name : r.type, rd, v, text_value);
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawCreator> RawCreator::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"username"};
  RawCreator r;
  auto seen = read_object(rd, node, spec_of("RawCreator", kFields),
                          [&](std::size_t, const Node& v) { return optional(r.username, rd, v, text_value); });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawStats> RawStats::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 3> kFields{"downloadCount", "rating", "thumbsUpCount"};
  RawStats r;
  auto seen = read_object(rd, node, spec_of("RawStats", kFields), [&](std::size_t i, const Node& v) {
    switch (i) {
      // A null count reads as 0, while a null rating or thumbs-up count stays absent and can still
      // be told from a real 0.
      case 0: return null_defaulted(r.download_count, rd, v, id_value);
      case 1: return optional(r.rating, rd, v, f32_value);
      default: return optional(r.thumbs_up_count, rd, v, id_value);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawImage> RawImage::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 7> kFields{"url", "width", "height", "nsfwLevel",
                                                           "nsfw", "type", "meta"};
  RawImage r;
  auto seen = read_object(rd, node, spec_of("RawImage", kFields), [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0: return optional(r.url, rd, v, text_value);
      case 1: return optional(r.width, rd, v, u32_value);
      case 2: return optional(r.height, rd, v, u32_value);
      // The level and the flag below have a default but take no null: leaving them out gives 0 and
      // false, while a null fails the image and the records around it.
      case 3: return defaulted(r.nsfw_level, rd, v, u32_value);
      case 4: return defaulted(r.nsfw, rd, v, bool_value);
      case 5: return optional(r.type, rd, v, text_value);
      default: return optional(r.meta, rd, v, meta_value);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawFile> RawFile::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 7> kFields{"id",          "name", "sizeKB",  "hashes",
                                                           "downloadUrl", "type", "metadata"};
  // The spec is kept in a variable because require needs it again after the visit.
  const auto spec = spec_of("RawFile", kFields);
  RawFile r;
  auto seen = read_object(rd, node, spec, [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0: return required(r.id, rd, v, id_value);
      case 1: return null_defaulted(r.name, rd, v, text_value);
      case 2: return null_defaulted(r.size_kb, rd, v, f64_value);
      case 3: return optional(r.hashes, rd, v, record_value<RawHashes>);
      case 4: return null_defaulted(r.download_url, rd, v, text_value);
      case 5: return null_defaulted(r.type, rd, v, text_value);
      default: return optional(r.metadata, rd, v, record_value<RawFileMeta>);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Index 0 is "id". The policy saw only keys that were present, so a record without an id is
  // refused here instead of passing with id 0.
  if (auto e = storage::json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

Result<RawVersion> RawVersion::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 8> kFields{"id",     "modelId", "name",  "baseModel",
                                                           "files",  "images",  "model", "trainedWords"};
  const auto spec = spec_of("RawVersion", kFields);
  RawVersion r;
  auto seen = read_object(rd, node, spec, [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0: return required(r.id, rd, v, id_value);
      case 1: return optional(r.model_id, rd, v, id_value);
      case 2: return null_defaulted(r.name, rd, v, text_value);
      case 3: return optional(r.base_model, rd, v, text_value);
      // A file that cannot be read, for example one without an id, fails the whole version; it is
      // not skipped. Images and the nested model behave the same way.
      case 4: return null_defaulted(r.files, rd, v, records_value<RawFile>);
      case 5: return null_defaulted(r.images, rd, v, records_value<RawImage>);
      case 6: return optional(r.model, rd, v, record_value<RawNestedModel>);
      default: return null_defaulted(r.trained_words, rd, v, texts_value);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = storage::json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

Result<RawModelDetails> RawModelDetails::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 13> kFields{
      "id",        "name",          "description",   "type",          "tags",
      "creator",   "stats",         "nsfwLevel",     "modelVersions", "allowNoCredit",
      "allowDerivatives", "allowDifferentLicense", "allowCommercialUse"};
  const auto spec = spec_of("RawModelDetails", kFields);
  RawModelDetails r;
  // The return type is spelled out because the cases return both an optional<Error> and a plain
  // nullopt, from which a lambda cannot deduce one type.
  auto seen = read_object(rd, node, spec, [&](std::size_t i, const Node& v) -> std::optional<Error> {
    switch (i) {
      case 0: return required(r.id, rd, v, id_value);
      case 1: return null_defaulted(r.name, rd, v, text_value);
      case 2: return optional(r.description, rd, v, text_value);
      case 3: return null_defaulted(r.type, rd, v, text_value);
      case 4: return null_defaulted(r.tags, rd, v, texts_value);
      case 5: return optional(r.creator, rd, v, record_value<RawCreator>);
      case 6: return optional(r.stats, rd, v, record_value<RawStats>);
      case 7: return defaulted(r.nsfw_level, rd, v, u32_value);
      case 8: return null_defaulted(r.model_versions, rd, v, records_value<RawVersion>);
      case 9: return defaulted(r.allow_no_credit, rd, v, bool_value);
      case 10: return defaulted(r.allow_derivatives, rd, v, bool_value);
      case 11: return defaulted(r.allow_different_license, rd, v, bool_value);
      default:
        // No policy is used because any kind of value is accepted. Null counts as absent, and
        // anything else is copied into the record, so it outlives the parsed tree.
        if (v.kind == Node::Kind::null) r.allow_commercial_use.reset();
        else r.allow_commercial_use = v;
        return std::nullopt;
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = storage::json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

Result<RawSearchVersion> RawSearchVersion::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"images"};
  RawSearchVersion r;
  auto seen = read_object(rd, node, spec_of("RawSearchVersion", kFields), [&](std::size_t, const Node& v) {
    // Only the images matter for a search result, so a version without an id is accepted here,
    // unlike in RawVersion.
    return null_defaulted(r.images, rd, v, records_value<RawImage>);
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawSearchHit> RawSearchHit::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 7> kFields{"id",    "name",      "type",         "creator",
                                                           "stats", "nsfwLevel", "modelVersions"};
  const auto spec = spec_of("RawSearchHit", kFields);
  RawSearchHit r;
  auto seen = read_object(rd, node, spec, [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0: return required(r.id, rd, v, id_value);
      case 1: return null_defaulted(r.name, rd, v, text_value);
      case 2: return null_defaulted(r.type, rd, v, text_value);
      case 3: return optional(r.creator, rd, v, record_value<RawCreator>);
      case 4: return optional(r.stats, rd, v, record_value<RawStats>);
      case 5: return defaulted(r.nsfw_level, rd, v, u32_value);
      default: return null_defaulted(r.model_versions, rd, v, records_value<RawSearchVersion>);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = storage::json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

Result<RawSearchEnvelope> RawSearchEnvelope::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"items"};
  const auto spec = spec_of("RawSearchEnvelope", kFields);
  RawSearchEnvelope r;
  auto seen = read_object(rd, node, spec, [&](std::size_t, const Node& v) {
    // A null "items" reaches the list reader and fails, while an empty list is a valid answer with
    // no hits.
    return required(r.items, rd, v, records_value<RawSearchHit>);
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = storage::json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

Result<RawLoraModel> RawLoraModel::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"tags", "name"};
  RawLoraModel r;
  auto seen = read_object(rd, node, spec_of("RawLoraModel", kFields), [&](std::size_t i, const Node& v) {
    // Stricter than RawModelDetails, where null tags become an empty list: here null tags fail the
    // reading.
    return i == 0 ? defaulted(r.tags, rd, v, texts_value) : optional(r.name, rd, v, text_value);
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

Result<RawLoraImage> RawLoraImage::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"meta"};
  RawLoraImage r;
  // Goes around read_object, whose object check would refuse the array form that this record also
  // allows.
  auto seen = storage::json::read_struct(rd, node, StructSpec{"RawLoraImage", kFields, 1, 1},
                                         [&](std::size_t, const Node& v) { return optional(r.meta, rd, v, meta_value); });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

// ---- kinds ----

std::optional<CivitaiType> CivitaiType::parse(std::string_view text) {
  // Lowering once lets the comparisons below be exact: "LoRA" gives Lora, while " lora" with its
  // space gives none.
  const std::string lowered = ascii_lowered(text);
  if (lowered == "lora") return CivitaiType(Lora);
  if (lowered == "model" || lowered == "checkpoint") return CivitaiType(Checkpoint);
  return std::nullopt;
}

std::vector<CivitaiType> kinds_from_json(const nlohmann::json& list) {
  std::vector<CivitaiType> out;
  // Anything but an array gives an empty list and no error, so the caller cannot tell it from an
  // array that names no known kind.
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (entry.is_string())
      if (auto kind = CivitaiType::parse(entry.get_ref<const std::string&>())) out.push_back(*kind);
  return out;
}

std::vector<CivitaiType> kinds_from_texts(std::span<const std::string> list) {
  std::vector<CivitaiType> out;
  // Mirrors kinds_from_json: "LORA", "other", "model", "lora" gives Lora, Checkpoint, Lora.
  for (const auto& entry : list)
    if (auto kind = CivitaiType::parse(entry)) out.push_back(*kind);
  return out;
}

// ---- writers ----

void CivitaiFile::write(Writer& w) const {
  w.begin_object();
  w.key("id").unsigned_integer(id);
  w.key("name").string(name);
  w.key("size_bytes").unsigned_integer(size_bytes);
  // A missing digest is written as null, so the key is there either way. Fields written under an
  // `if`, such as installed_as below, leave out the key itself; readers of the JSON see these as
  // two different shapes.
  w.key("sha256_hex").string_or_null(sha256_hex);
  w.key("download_url").string(download_url);
  w.key("type").string(type);
  w.key("format").string_or_null(format);
  if (installed_as) w.key("installed_as").strings(*installed_as);
  w.end_object();
}

void CivitaiImage::write(Writer& w) const {
  w.begin_object();
  w.key("url").string(url);
  w.key("width").integer_or_null(width);
  w.key("height").integer_or_null(height);
  w.key("nsfw").boolean(nsfw);
  w.end_object();
}

void CivitaiStats::write(Writer& w) const {
  w.begin_object();
  w.key("download_count").unsigned_integer(download_count);
  if (rating) w.key("rating").f32(*rating);
  if (thumbs_up_count) w.key("thumbs_up_count").unsigned_integer(*thumbs_up_count);
  w.end_object();
}

void CivitaiLicense::write(Writer& w) const {
  w.begin_object();
  w.key("allow_no_credit").boolean(allow_no_credit);
  w.key("allow_derivatives").boolean(allow_derivatives);
  w.key("allow_different_license").boolean(allow_different_license);
  // A key must be followed at once by its value; write_texts supplies the list that completes this
  // pair.
  w.key("allow_commercial_use");
  write_texts(w, allow_commercial_use);
  w.end_object();
}

void CivitaiVersion::write(Writer& w) const {
  w.begin_object();
  w.key("id").unsigned_integer(id);
  if (model_id) w.key("model_id").unsigned_integer(*model_id);
  w.key("name").string(name);
  w.key("base_model").string_or_null(base_model);
  w.key("files").begin_array();
  // Each file writes a complete object of its own, which becomes one element of the array opened
  // above.
  for (const auto& f : files) f.write(w);
  w.end_array();
  w.key("recommended").optional(recommended, [](Writer& wr, const sidecar::CivitaiRecommended& r) { r.write(wr); });
  w.key("images").begin_array();
  for (const auto& i : images) i.write(w);
  w.end_array();
  if (model_name) w.key("model_name").string(*model_name);
  w.key("trained_words");
  write_texts(w, trained_words);
  w.end_object();
}

void CivitaiSearchHit::write(Writer& w) const {
  w.begin_object();
  w.key("id").unsigned_integer(id);
  w.key("name").string(name);
  w.key("type").string(type);
  w.key("creator").string_or_null(creator);
  w.key("downloads").unsigned_integer(downloads);
  // A missing rating is null here, whereas CivitaiStats leaves the key out.
  w.key("rating").f32_or_null(rating);
  w.key("primary_thumb_url").string_or_null(primary_thumb_url);
  w.key("nsfw_level").unsigned_integer(nsfw_level);
  w.end_object();
}

void CivitaiModelDetails::write(Writer& w) const {
  w.begin_object();
  w.key("id").unsigned_integer(id);
  w.key("name").string(name);
  w.key("description").string_or_null(description);
  w.key("type").string(type);
  w.key("tags");
  write_texts(w, tags);
  w.key("creator").string_or_null(creator);
  w.key("versions").begin_array();
  for (const auto& v : versions) v.write(w);
  w.end_array();
  // The key is written only together with its value, because a key without one would break the
  // JSON.
  if (stats) {
    w.key("stats");
    stats->write(w);
  }
  if (license) {
    w.key("license");
    license->write(w);
  }
  w.end_object();
}

// ---- conversions ----

CivitaiFile file_from_raw(RawFile raw) {
  CivitaiFile f;
  // A digest of the wrong length or with other characters is treated as if none had been sent. The
  // tests run from left to right, so nothing absent is dereferenced.
  if (raw.hashes && raw.hashes->sha256 && is_hex_digest(*raw.hashes->sha256))
    f.sha256_hex = ascii_lowered(*raw.hashes->sha256);
  // Only needed without a SHA-256: the download is then checked against it.
  if (raw.hashes && raw.hashes->crc32 && is_hex_digest(*raw.hashes->crc32, 8))
    f.crc32_hex = ascii_lowered(*raw.hashes->crc32);
  // A size that was absent, null or negative ends up as 0, so 0 can also mean that the size is
  // unknown.
  f.size_bytes = bytes_from_kib(raw.size_kb);
  if (raw.metadata && raw.metadata->format) f.format = std::move(raw.metadata->format);
  f.id = raw.id;
  // `raw` was taken by value, so moving its texts out leaves the caller's record alone unless the
  // caller moved it in.
  f.name = std::move(raw.name);
  f.download_url = std::move(raw.download_url);
  f.type = std::move(raw.type);
  return f;
}

std::optional<CivitaiImage> image_from_raw(const RawImage& raw, std::string_view image_host_prefix) {
  if (raw.type && equal_ignoring_ascii_case(*raw.type, "video")) return std::nullopt;
  if (!raw.url) return std::nullopt;
  std::string_view path = *raw.url;
  // The query is cut off before the ending is tested, so "clip.mp4?token=1" is still recognized as
  // a video even when the catalog gave no type.
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  for (std::string_view ending : {".mp4", ".webm", ".mov"})
    if (path.size() >= ending.size() && equal_ignoring_ascii_case(path.substr(path.size() - ending.size()), ending))
      return std::nullopt;
  const std::string_view address = diagnostics::text::trim(*raw.url);
  // The test runs on the trimmed address: outer blanks are forgiven, but a control character
  // inside drops the image.
  if (address.empty() || diagnostics::text::has_control(address)) return std::nullopt;
  // An exact comparison that respects letter case, made on the address as sent, before its size
  // part is rewritten below.
  if (!address.starts_with(image_host_prefix)) return std::nullopt;
  CivitaiImage image;
  image.url = std::string(address);
  // Asks for a picture 900 wide in place of the original: ".../original=true/a.jpeg" becomes
  // ".../width=900/a.jpeg". An address without that part stays as it is, and the width and height
  // below remain those the catalog sent.
  replace_all(image.url, "/original=true/", "/width=900/");
  image.width = raw.width;
  image.height = raw.height;
  // Either sign is enough: level 4 with the flag unset is marked, and so is level 0 with the flag
  // set, while level 2 without the flag is not.
  image.nsfw = raw.nsfw_level >= 4 || raw.nsfw;
  return image;
}

CivitaiVersion version_from_raw(RawVersion raw, std::string_view image_host_prefix) {
  CivitaiVersion v;
  // Works on the full raw list, including images that the loop below drops or never reaches, so
  // the limit on kept images does not narrow what the recommendation is based on.
  v.recommended = sidecar::aggregate_from_images(raw.images);
  for (const auto& image : raw.images) {
    // The limit counts kept images, not inspected ones: of 12 images with 3 videos, 9 pass the
    // test and the first 8 are kept.
    if (v.images.size() == kMaxVersionImages) break;
    if (auto kept = image_from_raw(image, image_host_prefix)) v.images.push_back(std::move(*kept));
  }
  if (raw.model && raw.model->name) {
    auto name = trimmed(*raw.model->name);
    // A name of blanks only counts as absent, so the key is left out of the JSON instead of
    // carrying an empty text.
    if (!name.empty()) v.model_name = std::move(name);
  }
  if (raw.model) v.model_type = raw.model->type;
  for (const auto& word : raw.trained_words) {
    auto t = trimmed(word);
    if (!t.empty()) v.trained_words.push_back(std::move(t));
  }
  v.files.reserve(raw.files.size());
  // Moving out of the elements is fine because `raw` belongs to this function and its files are
  // not used again. The order of the files is kept.
  for (auto& f : raw.files) v.files.push_back(file_from_raw(std::move(f)));
  v.id = raw.id;
  v.model_id = raw.model_id;
  v.name = std::move(raw.name);
  v.base_model = std::move(raw.base_model);
  return v;
}

// Brings the different forms of the value down to a list of texts: "Sell" gives one entry, [" Rent
// ", 3, ""] gives only "Rent", and an absent value or one of another kind, such as a boolean,
// gives an empty list.
std::vector<std::string> normalize_commercial_use(const std::optional<Node>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->kind == Node::Kind::string) {
    auto t = trimmed(value->string);
    if (!t.empty()) out.push_back(std::move(t));
  } else if (value->kind == Node::Kind::array) {
    for (const auto& item : value->items) {
      // An entry that is not a text is passed over, so one odd element does not cost the others.
      if (item.kind != Node::Kind::string) continue;
      auto t = trimmed(item.string);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace quorva::civitai::asset
