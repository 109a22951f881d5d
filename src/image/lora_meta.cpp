/*
 * Looks a LoRA up in the catalog by the digest of its file, cleans the reply and stores it as JSON
 * next to the file. The path runs from maybe_write_lora_sidecar_for through
 * fetch_version_meta_by_hash, which parses a RawLoraVersion and cooks it, and an optional
 * fetch_model_meta, to sidecar_from and write_lora_sidecar. A failed lookup ends as an absent
 * value, while file errors are passed up. backfill_missing_lora_sidecars repeats this path for
 * files whose stored record is unusable or lacks a model name.
 */
#include "image/lora_meta.hpp"

#include <algorithm>
#include <array>

#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/format.hpp"
#include "image/sidecar.hpp"
#include "civitai/client.hpp"
#include "civitai/version_select.hpp"
#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"

namespace quorva::image::lora_meta {
namespace {

namespace fs = std::filesystem;
namespace json = storage::json;
namespace text = diagnostics::text;
using json::Node;
using json::Reader;

// The position of a name is the index that the switch in LoraSidecar::read receives and that
// require checks, so reordering this list means changing both.
constexpr std::string_view kSidecarFields[] = {"civitai_model_id", "civitai_version_id", "base_arch", "trigger_words",
                                               "sample_prompts",   "description",        "tags",      "model_name"};
constexpr json::StructSpec kSidecarSpec{"LoraSidecar", kSidecarFields, 8, 2};

// The same bond holds with RawLoraVersion::read: entry 0, "id", is the one key it requires.
constexpr std::string_view kVersionFields[] = {"id", "modelId", "baseModel", "trainedWords", "description", "images"};
constexpr json::StructSpec kVersionSpec{"RawLoraVersion", kVersionFields, 6, 1};

// Works by code point, so a multi-byte character is kept or dropped whole.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode(s, i);
    if (!text::is_control(d.code_point)) out.append(s.substr(i, d.length));
    i += d.length;
  }
  return out;
}

// Step 5: tags become a line break (block tags) or one space (any other); an unclosed tag is dropped.
std::string strip_markup(std::string_view html) {
  // "br/" is listed because in "<br/>" no space ends the word; "<br />" already yields "br".
  static constexpr std::array<std::string_view, 14> kBreaking{"br", "br/", "p",  "div", "li", "ul", "ol",
                                                              "h1", "h2",  "h3", "h4",  "h5", "h6", "tr"};
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  std::size_t tag_start = 0;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      in_tag = true;
      // A second "<" restarts the tag, so in "a < b <br>" the text " b " is dropped and the tag is
      // still read as "br".
      tag_start = i + 1;
    } else if (c == '>') {
      if (!in_tag) {
        out.push_back('>');
        continue;
      }
      // Only the lower-cased first word counts: "</P>" becomes "p" and breaks the line, "<p
      // class=x>" does too, and "<strong>" gives a space.
      std::string tag = format::ascii_lower(html.substr(tag_start, i - tag_start));
      std::string_view t = text::trim(tag);
      while (t.starts_with('/')) t.remove_prefix(1);
      t = text::trim(t);
      std::size_t end = 0;
      while (end < t.size()) {
        const auto d = text::decode(t, end);
        if (text::is_unicode_space(d.code_point)) break;
        end += d.length;
      }
      const std::string_view word = t.substr(0, end);
      const bool breaking = std::find(kBreaking.begin(), kBreaking.end(), word) != kBreaking.end();
      out.push_back(breaking ? '\n' : ' ');
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

// Copies forward and does not look again at text it has inserted. from must not be empty: pos
// would then never advance and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Step 7: at most two line breaks in a row, other white space as single spaces, none right after a break.
std::string fold_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Counts line breaks since the last character that is not white space; spaces between them do
  // not reset it, so "a\n \n\nb" becomes "a\n\nb".
  unsigned breaks = 0;
  bool after_break = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode(s, i);
    if (d.code_point == U'\n') {
      ++breaks;
      after_break = true;
      if (breaks < 3) out.push_back('\n');
    } else if (d.valid && text::is_unicode_space(d.code_point)) {
      if (!after_break && !out.ends_with(' ')) out.push_back(' ');
    } else {
      out.append(s.substr(i, d.length));
      breaks = 0;
      after_break = false;
    }
    i += d.length;
  }
  return out;
}

}  // namespace

void LoraSidecar::write(json::Writer& w) const {
  w.begin_object();
  w.key("civitai_model_id").unsigned_integer(civitai_model_id);
  w.key("civitai_version_id").unsigned_integer(civitai_version_id);
  w.key("base_arch").string(base_arch);
  w.key("trigger_words").strings(trigger_words);
  w.key("sample_prompts").strings(sample_prompts);
  w.key("description").string(description);
  w.key("tags").strings(tags);
  w.key("model_name").string(model_name);
  w.end_object();
}

json::Result<LoraSidecar> LoraSidecar::read(const Reader& rd, const Node& node) {
  LoraSidecar s;
  auto seen = json::read_struct(rd, node, kSidecarSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(s.civitai_model_id, rd.integer<std::uint64_t>(n));
      case 1: return json::assign(s.civitai_version_id, rd.integer<std::uint64_t>(n));
      case 2: return json::assign(s.base_arch, rd.string(n));
      case 3: return json::assign(s.trigger_words, rd.string_list(n));
      case 4: return json::assign(s.sample_prompts, rd.string_list(n));
      case 5: return json::assign(s.description, rd.string(n));
      case 6: return json::assign(s.tags, rd.string_list(n));
      default: return json::assign(s.model_name, rd.string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Runs after the fields are read, since it needs the set of keys seen; 0 and 1 are the two
  // catalog ids.
  if (auto e = json::require(rd, node, kSidecarSpec, *seen, {0, 1})) return std::unexpected(*e);
  return s;
}

json::Result<RawLoraVersion> RawLoraVersion::read(const Reader& rd, const Node& node) {
  RawLoraVersion v;
  auto seen = json::read_struct(rd, node, kVersionSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(v.id, rd.integer<std::uint64_t>(n));
      case 1: return json::assign(v.model_id, rd.opt_integer<std::uint64_t>(n));
      case 2: return json::assign(v.base_model, rd.opt_string(n));
      case 3: return json::assign(v.trained_words, rd.string_list(n));
      case 4: return json::assign(v.description, rd.opt_string(n));
      default:
        return json::assign(v.images,
                            rd.list(n, [&](const Node& e) { return civitai::asset::RawLoraImage::read(rd, e); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kVersionSpec, *seen, {0})) return std::unexpected(*e);
  return v;
}

// Only the last extension is replaced: "x/foo.v2.safetensors" gives
// "x/foo.v2.quorva-lora-meta.json". Reader and writer both go through here, so they agree on the
// place.
fs::path lora_meta_path_for(const fs::path& lora_path) {
  fs::path dir = lora_path.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = lora_path.stem().string();
  // The fixed fallback keeps the file name valid UTF-8 when the stem is not.
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "lora";
  return dir / (stem + ".quorva-lora-meta.json");
}

std::optional<LoraSidecar> read_lora_sidecar(const config::DownloadPaths& paths, std::string_view lora_id) {
  auto lora = asset_path::resolve_lora_path(paths, lora_id);
  if (!lora) return std::nullopt;
  return read_lora_sidecar_at(*lora);
}

std::optional<LoraSidecar> read_lora_sidecar_at(const fs::path& lora_path) {
  const auto bytes = sidecar::read_sidecar_text(lora_meta_path_for(lora_path));
  if (!bytes) return std::nullopt;
  auto rec = json::from_text<LoraSidecar>(*bytes);
  // A damaged record counts as none, which makes the backfill look the LoRA up again.
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::expected<void, storage::IoError> write_lora_sidecar(const fs::path& lora_path, const LoraSidecar& sidecar) {
  return sidecar::write_sidecar_text(lora_meta_path_for(lora_path), json::to_pretty(sidecar));
}

std::string cook_description(std::string_view html) {
  // Markup goes first, so an escaped "&lt;b&gt;" is still text at that point and ends as a visible
  // "<b>".
  std::string s = strip_markup(html);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities{{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
      {"&nbsp;", " "},
  }};
  for (const auto& [from, to] : kEntities) replace_all(s, from, to);
  // Folding follows the decoding so that spaces from "&nbsp;" are folded as well.
  const std::string folded = fold_white_space(s);
  // Trimming before the cut keeps leading white space from using up part of the 4000 characters.
  return std::string(text::first_chars(text::trim(folded), kMaxDescriptionChars));
}

CookedLoraVersion cook_version(RawLoraVersion version) {
  CookedLoraVersion out;
  out.id = version.id;
  out.model_id = version.model_id;
  for (const auto& word : version.trained_words) {
    const std::string_view t = text::trim(word);
    // A word with a control character is dropped whole, unlike a prompt, which is only cleaned of
    // them.
    if (t.empty() || text::has_control(t)) continue;
    out.trigger_words.emplace_back(t);
  }
  for (const auto& image : version.images) {
    // Counts accepted prompts, so images without a usable one do not use up the limit of three.
    if (out.sample_prompts.size() >= kMaxSamplePrompts) break;
    if (!image.meta || image.meta->empty()) continue;
    const Node* prompt = image.meta->find("prompt");
    if (prompt == nullptr || prompt->kind != Node::Kind::string) continue;
    const std::string cleaned = without_controls(prompt->string);
    const std::string_view t = text::trim(cleaned);
    if (t.empty()) continue;
    std::string taken(text::first_chars(t, kMaxSamplePromptChars));
    // Compared after the cut: two prompts that differ only beyond 2000 characters count as one.
    if (std::find(out.sample_prompts.begin(), out.sample_prompts.end(), taken) != out.sample_prompts.end()) continue;
    out.sample_prompts.push_back(std::move(taken));
  }
  // Blank labels stay absent; a kept label is stored as it came, not trimmed.
  if (version.base_model && !text::trim(*version.base_model).empty()) out.base_model = std::move(version.base_model);
  if (version.description) {
    std::string d = cook_description(*version.description);
    // A description of markup alone cooks to nothing and stays absent.
    if (!d.empty()) out.description = std::move(d);
  }
  return out;
}

// Turns absent values into 0 or an empty string, since the sidecar has no optional members.
// Without a model the tags and the name stay empty, and the empty name is what marks the record
// for a later backfill.
LoraSidecar sidecar_from(const CookedLoraVersion& version, const civitai::asset::RawLoraModel* model) {
  LoraSidecar s;
  s.civitai_model_id = version.model_id.value_or(0);
  s.civitai_version_id = version.id;
  s.base_arch = version.base_model.value_or("");
  s.trigger_words = version.trigger_words;
  s.sample_prompts = version.sample_prompts;
  s.description = version.description.value_or("");
  if (model != nullptr) {
    for (const auto& tag : model->tags) {
      // Counts kept tags, so dropped ones do not use up the twenty.
      if (s.tags.size() >= kMaxTags) break;
      const std::string_view t = text::trim(tag);
      if (t.empty() || text::has_control(t)) continue;
      s.tags.emplace_back(t);
    }
    if (model->name) s.model_name = std::string(text::trim(*model->name));
  }
  return s;
}

boost::asio::awaitable<std::optional<CookedLoraVersion>> fetch_version_meta_by_hash(std::string digest,
                                                                                   civitai::Endpoints endpoints) {
  const auto hash = civitai::version_select::normalize_file_hash(digest);
  // A malformed digest ends here, before a request is made; the normalized form goes into the URL.
  if (!hash) co_return std::nullopt;
  auto body = co_await civitai::client::fetch_capped_json(endpoints.client(endpoints.short_total),
                                                          endpoints.rest_base + "/model-versions/by-hash/" + *hash);
  if (!body) co_return std::nullopt;
  auto raw = civitai::client::parse_civitai_json<RawLoraVersion>(*body, "lora version");
  if (!raw) co_return std::nullopt;
  co_return cook_version(std::move(*raw));
}

boost::asio::awaitable<std::optional<civitai::asset::RawLoraModel>> fetch_model_meta(std::uint64_t model_id,
                                                                                    civitai::Endpoints endpoints) {
  auto body = co_await civitai::client::fetch_capped_json(endpoints.client(endpoints.long_total),
                                                          endpoints.rest_base + "/models/" + std::to_string(model_id));
  if (!body) co_return std::nullopt;
  auto raw = civitai::client::parse_civitai_json<civitai::asset::RawLoraModel>(*body, "lora model");
  if (!raw) co_return std::nullopt;
  co_return std::move(*raw);
}

boost::asio::awaitable<std::expected<bool, storage::IoError>> maybe_write_lora_sidecar_for(
    std::filesystem::path lora_path, sidecar::CatalogLookup lookup) {
  // Checked before hashing, so a disabled lookup does not read the file.
  if (!lookup.enabled) co_return false;
  auto digest = co_await sidecar::sha256_hex_of_file(lora_path);
  if (!digest) co_return std::unexpected(digest.error());
  auto version = co_await fetch_version_meta_by_hash(*digest, lookup.endpoints);
  if (!version) co_return false;
  std::optional<civitai::asset::RawLoraModel> model;
  // The model record only adds tags and the name. An id of 0 means none, and a failed fetch leaves
  // model empty while the sidecar is still written.
  if (version->model_id && *version->model_id != 0) model = co_await fetch_model_meta(*version->model_id, lookup.endpoints);
  const LoraSidecar record = sidecar_from(*version, model ? &*model : nullptr);
  // The lambda borrows lora_path and record; both live in the coroutine, which waits here for the
  // result of the write.
  auto written = co_await runtime::blocking([&] { return write_lora_sidecar(lora_path, record); });
  if (!written) co_return std::unexpected(written.error());
  log::info(kLogTarget, "lora metadata sidecar written", {{"target", "image.lora_meta"}, {"reason", "written"}});
  co_return true;
}

namespace {

std::vector<std::filesystem::path> lora_candidates(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  for (auto& file : asset_path::regular_files_in(dir)) {
    const auto ext = file.extension().string();
    // Skips a missing extension and a lone dot, so substr(1) below leaves at least one character.
    if (ext.size() < 2) continue;
    const auto lower = format::ascii_lower(std::string_view(ext).substr(1));
    if (lower != "safetensors" && lower != "pt" && lower != "bin") continue;
    const auto existing = read_lora_sidecar_at(file);
    // A record without a model name counts as incomplete, for instance after the model fetch
    // failed.
    if (existing && !text::trim(existing->model_name).empty()) continue;
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> backfill_missing_lora_sidecars(config::DownloadPaths paths,
                                                            sidecar::CatalogLookup lookup) {
  const auto dir = asset_path::loras_dir(paths);
  auto loras = co_await runtime::blocking([&] { return lora_candidates(dir); });
  for (const auto& lora : loras) {
    auto done = co_await maybe_write_lora_sidecar_for(lora, lookup);
    // One failing file is logged and the loop goes on with the next.
    if (!done) {
      log::debug(kLogTarget, "lora metadata sidecar backfill skipped", {{"target", "image.lora_meta"}});
    } else if (*done) {
      // A false result, such as for a file the catalog does not know, passes without a log line
      // here.
      log::info(kLogTarget, "lora metadata sidecar backfilled", {{"target", "image.lora_meta"}});
    }
  }
}

}  // namespace quorva::image::lora_meta
