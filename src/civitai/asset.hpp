#pragma once
// Catalog answers and the program's own records made from them.
//
// Raw records are read strictly from the catalog's JSON: unknown keys are skipped, a listed key given twice
// or holding the wrong kind of value fails the whole answer. Each listed key follows one of four policies:
// required (absent or null fails), optional (absent or null: absent), null-defaulted (absent or null: the
// empty value) and defaulted (absent: the empty value, null fails). Ids, counts and u32 values must be
// non-negative JSON integers in range; floats take any number.
//
// The catalog records leave the process only as JSON, in two forms with the same keys: compact text for the
// window's command answers (`command_json`) and an in-memory value for bridge frames (`frame_value`), which
// differ only in how a 32-bit rating is rendered (4.8 there is 4.800000190734863 here).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "civitai/endpoints.hpp"
#include "civitai/sidecar.hpp"
#include "storage/json.hpp"

namespace quorva::civitai::asset {

using storage::json::Node;
using storage::json::Reader;
using storage::json::Result;
using storage::json::Writer;

// ---- raw answers ----

// An image's generation parameters as sent, members in order; a repeated key is kept, and `find` gives its
// last value. Reading takes the members over from the parsed tree (each answer is read from a tree of its
// own, dropped right after), so a tree is read into records once.
struct ImageMeta {
  std::vector<std::pair<std::string, Node>> members;
  const Node* find(std::string_view key) const;
  bool empty() const { return members.empty(); }
};

struct RawHashes {
  std::optional<std::string> sha256;
  std::optional<std::string> crc32 = std::nullopt;
  static Result<RawHashes> read(const Reader& rd, const Node& node);
};

struct RawFileMeta {
  std::optional<std::string> format;
  static Result<RawFileMeta> read(const Reader& rd, const Node& node);
};

struct RawNestedModel {
  std::optional<std::string> name;
  std::optional<std::string> type;
  static Result<RawNestedModel> read(const Reader& rd, const Node& node);
};

struct RawCreator {
  std::optional<std::string> username;
  static Result<RawCreator> read(const Reader& rd, const Node& node);
};

struct RawStats {
  std::uint64_t download_count = 0;
  std::optional<float> rating;
  std::optional<std::uint64_t> thumbs_up_count;
  static Result<RawStats> read(const Reader& rd, const Node& node);
};

struct RawImage {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint32_t nsfw_level = 0;
  bool nsfw = false;
  std::optional<std::string> type;
  std::optional<ImageMeta> meta;
  static Result<RawImage> read(const Reader& rd, const Node& node);
};

struct RawFile {
  std::uint64_t id = 0;
  std::string name;
  double size_kb = 0;
  std::optional<RawHashes> hashes;
  std::string download_url;
  std::string type;
  std::optional<RawFileMeta> metadata;
  static Result<RawFile> read(const Reader& rd, const Node& node);
};

struct RawVersion {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> model_id;
  std::string name;
  std::optional<std::string> base_model;
  std::vector<RawFile> files;
  std::vector<RawImage> images;
  std::optional<RawNestedModel> model;
  std::vector<std::string> trained_words;
  static Result<RawVersion> read(const Reader& rd, const Node& node);
};

struct RawModelDetails {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string type;
  std::vector<std::string> tags;
  std::optional<RawCreator> creator;
  std::optional<RawStats> stats;
  std::uint32_t nsfw_level = 0;
  std::vector<RawVersion> model_versions;
  bool allow_no_credit = false;
  bool allow_derivatives = false;
  bool allow_different_license = false;
  // Whatever kind of value the catalog sent (text, list, boolean, ...); see normalize_commercial_use.
  std::optional<Node> allow_commercial_use;
  static Result<RawModelDetails> read(const Reader& rd, const Node& node);
};

struct RawSearchVersion {
  std::vector<RawImage> images;
  static Result<RawSearchVersion> read(const Reader& rd, const Node& node);
};

struct RawSearchHit {
  std::uint64_t id = 0;
  std::string name;
  std::string type;
  std::optional<RawCreator> creator;
  std::optional<RawStats> stats;
  std::uint32_t nsfw_level = 0;
  std::vector<RawSearchVersion> model_versions;
  static Result<RawSearchHit> read(const Reader& rd, const Node& node);
};

// The REST model search's answer: "items" is required; its other keys are skipped.
struct RawSearchEnvelope {
  std::vector<RawSearchHit> items;
  static Result<RawSearchEnvelope> read(const Reader& rd, const Node& node);
};

// The LoRA metadata writer's reduced readings of the same answers.
struct RawLoraModel {
  std::vector<std::string> tags;  // absent: empty; null fails
  std::optional<std::string> name;
  static Result<RawLoraModel> read(const Reader& rd, const Node& node);
};

struct RawLoraImage {
  std::optional<ImageMeta> meta;  // also given as a one-element array
  static Result<RawLoraImage> read(const Reader& rd, const Node& node);
};

// ---- catalog records ----

// The two model kinds the program installs from the catalog.
class CivitaiType {
 public:
  enum Value : std::uint8_t { Checkpoint, Lora };
  constexpr CivitaiType(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // "checkpoint" and "model" give Checkpoint, "lora" gives Lora, in any ASCII letter case; no trimming.
  static std::optional<CivitaiType> parse(std::string_view text);

 private:
  Value value_;
};

// A kind list as a bridge request carries it (a JSON array) or as a command gives it (texts): entries that
// are not texts or name no kind are skipped; order and repeats stay.
std::vector<CivitaiType> kinds_from_json(const nlohmann::json& list);
std::vector<CivitaiType> kinds_from_texts(std::span<const std::string> list);

struct CivitaiFile {
  std::uint64_t id = 0;
  std::string name;  // as the catalog sent it: only ever shown, never a path
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256_hex;  // 64 lower-case hex digits
  std::string download_url;               // as sent: checked again by whatever fetches it
  std::string type;
  std::optional<std::string> format;
  // 8 lower-case hex digits. What the install checks a file against when the catalog gives no SHA-256; not
  // part of the record's JSON.
  std::optional<std::string> crc32_hex = std::nullopt;
  // The kinds ("model", "lora") the file is installed as on this computer, set only in the window's answers
  // (written as "installed_as" when set; the phones' frames never carry it).
  std::optional<std::vector<std::string>> installed_as = std::nullopt;
  void write(Writer& w) const;
};

struct CivitaiImage {
  std::string url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool nsfw = false;
  void write(Writer& w) const;
};

struct CivitaiStats {
  std::uint64_t download_count = 0;
  std::optional<float> rating;                   // omitted when absent
  std::optional<std::uint64_t> thumbs_up_count;  // omitted when absent
  void write(Writer& w) const;
};

struct CivitaiLicense {
  bool allow_no_credit = false;
  bool allow_derivatives = false;
  bool allow_different_license = false;
  std::vector<std::string> allow_commercial_use;
  void write(Writer& w) const;
};

// Sample images kept per version.
inline constexpr std::size_t kMaxVersionImages = 8;

struct CivitaiVersion {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> model_id;  // omitted when absent
  std::string name;
  std::optional<std::string> base_model;
  std::vector<CivitaiFile> files;
  std::optional<sidecar::CivitaiRecommended> recommended;
  std::vector<CivitaiImage> images;
  std::optional<std::string> model_name;  // omitted when absent
  // The version's model's type ("LORA", "Checkpoint", ...), as the catalog wrote it; kept for the kind
  // check, not written.
  std::optional<std::string> model_type;
  std::vector<std::string> trained_words;
  void write(Writer& w) const;
};

struct CivitaiSearchHit {
  std::uint64_t id = 0;
  std::string name;
  std::string type;
  std::optional<std::string> creator;
  std::uint64_t downloads = 0;
  std::optional<float> rating;
  std::optional<std::string> primary_thumb_url;
  std::uint32_t nsfw_level = 0;
  void write(Writer& w) const;
};

struct CivitaiModelDetails {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string type;
  std::vector<std::string> tags;
  std::optional<std::string> creator;
  std::vector<CivitaiVersion> versions;
  std::optional<CivitaiStats> stats;      // omitted when absent
  std::optional<CivitaiLicense> license;  // omitted when absent
  void write(Writer& w) const;
};

// The answer form of a window command.
template <class T>
std::string command_json(const T& record) {
  return storage::json::to_compact(record);
}

// The form placed inside a bridge frame.
template <class T>
nlohmann::json frame_value(const T& record) {
  return storage::json::to_json_value(record);
}

// ---- conversions ----

CivitaiFile file_from_raw(RawFile raw);
// Sample images are kept only under `image_host_prefix` (Endpoints::image_host_prefix).
CivitaiVersion version_from_raw(RawVersion raw, std::string_view image_host_prefix = kImageHostPrefix);
std::vector<std::string> normalize_commercial_use(const std::optional<Node>& value);

// The image test of one sample image: the kept record, or none when it is dropped.
std::optional<CivitaiImage> image_from_raw(const RawImage& raw, std::string_view image_host_prefix);

}  // namespace quorva::civitai::asset
