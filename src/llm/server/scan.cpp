/*
 * Builds the model list: scan_models_dirs lists a directory, drops projectors and repeats, lets
 * settle_projector correct the sidecar, then has describe_model merge sidecar and file header into
 * one row. phone_model_entries turns finished rows into JSON. The rule in matches decides which
 * projector goes with which model, for the scan, the sibling search and the launch test alike.
 * Settling has to come before describing, because the row takes its projector and vision flags
 * from the settled record. One PlainModelCounter is shared by a whole scan, so its directory
 * counts are taken once.
 */
#include "llm/server/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "diagnostics/log.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/metadata.hpp"
#include "diagnostics/text.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::scan {
namespace {

namespace fs = std::filesystem;
namespace filename = metadata::filename;
using sidecar::list_dir;
using sidecar::ModelSidecar;

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::scan";

// Written in lower case because base_name searches a lowered stem. Order is free, since the
// earliest position wins. The array size has to equal the number of entries: a spare slot would be
// an empty marker, which is found at position 0 and would make every base name empty.
constexpr std::array<std::string_view, 32> kBaseNameMarkers = {
    "-q2",  "-q3",  "-q4",  "-q5",  "-q6",   "-q8",   "-iq",   "-iq2", "-iq3", "-iq4", ".q2",
    ".q3",  ".q4",  ".q5",  ".q6",  ".q8",   ".i1-",  ".i1_",  "-f16", "-f32", "-bf16", "-fp16",
    "-fp32", ".f16", ".f32", ".bf16", "_q2", "_q3",   "_q4",   "_q5",  "_q6",  "_q8"};

// What may remain of a projector's name once "mmproj", ".gguf" and leading separators are gone.
// The empty entry covers plain "mmproj.gguf".
constexpr std::array<std::string_view, 6> kGenericRests = {"", "f16", "bf16", "f32", "fp16", "fp32"};

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// The file name without its last extension, as raw bytes (".bashrc" keeps its dot).
std::string_view raw_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Expects a lowered name. "mmproj-f16.gguf" shrinks to "-f16", then "f16", which is generic;
// "mmproj-tiny-f16.gguf" leaves "tiny-f16", which names a model and is not.
bool is_generic_projector_name(std::string_view lowered_name) {
  std::string_view rest = lowered_name;
  if (rest.starts_with("mmproj")) rest.remove_prefix(6);
  if (rest.ends_with(".gguf")) rest.remove_suffix(5);
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  return std::find(kGenericRests.begin(), kGenericRests.end(), rest) != kGenericRests.end();
}

// Regular files (links followed) named "*.gguf" in any case that are not projectors.
std::optional<std::size_t> count_plain_models(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives no count at all, which callers can tell from a count
  // of zero.
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!storage::json::is_valid_utf8(name)) continue;
    const std::string lowered = filename::ascii_lower(name);
    if (!lowered.ends_with(".gguf") || lowered.starts_with("mmproj")) continue;
    std::error_code type_ec;
    // A dangling link or a file whose type cannot be read is left out of the count.
    if (fs::is_regular_file(it->path(), type_ec)) ++count;
  }
  return count;
}

// The generic rule lists the projector's directory; one scan counts each directory once.
class PlainModelCounter {
 public:
  // A failed listing is cached too, as an empty value. The key is the path's text, so two
  // spellings of one directory are counted separately. The cached number stays right during a scan
  // because the scan writes sidecars, which are not GGUF files.
  std::optional<std::size_t> count(const fs::path& dir) {
    auto it = cache_.find(dir.native());
    if (it == cache_.end()) it = cache_.emplace(dir.native(), count_plain_models(dir)).first;
    return it->second;
  }

 private:
  std::map<std::string, std::optional<std::size_t>> cache_;
};

// Tries the name rule first and the generic rule second, as the second has to list a directory.
// `counter` may be null; the directory is then counted afresh.
bool matches(const fs::path& model_path, const fs::path& mmproj_path, PlainModelCounter* counter) {
  const std::string model_name = model_path.filename().native();
  const std::string mmproj_name = mmproj_path.filename().native();
  if (model_name.empty() || mmproj_name.empty()) return false;
  const std::string_view stem = raw_stem(model_name);
  if (!storage::json::is_valid_utf8(stem) || !storage::json::is_valid_utf8(mmproj_name)) return false;

  const std::string projector = filename::ascii_lower(mmproj_name);
  const std::string base = base_name(stem);
  // "Tiny-7B-Q4_K_M.gguf" has the base "Tiny-7B", and "tiny-7b" is found in
  // "mmproj-tiny-7b-f16.gguf", so they match. A base under 4 bytes could turn up in unrelated
  // names by chance, so such a model is left to the generic rule.
  if (base.size() >= 4 && projector.find(filename::ascii_lower(base)) != std::string::npos) return true;

  if (!is_generic_projector_name(projector)) return false;
  const fs::path dir = mmproj_path.parent_path();
  if (dir.empty()) return false;
  const auto count = counter ? counter->count(dir) : count_plain_models(dir);
  // Beside two models a generic name cannot tell which one it serves, so a count other than 1 is a
  // mismatch, and so is a directory that could not be listed.
  return count && *count == 1;
}

// Works on a listing the caller already holds, so a scan does not list the directory again for
// each model. The candidates point into `entries`, which must stay unchanged until the chosen path
// is copied out.
std::optional<fs::path> sibling_among(const fs::path& model_path, const std::vector<fs::path>& entries,
                                      PlainModelCounter* counter) {
  std::vector<const fs::path*> candidates;
  for (const auto& entry : entries) {
    if (!sidecar::is_model_file(entry) || sidecar::same_path(entry, model_path)) continue;
    if (!filename::ascii_lower(filename::lossy_utf8(entry.filename().native())).starts_with("mmproj")) continue;
    if (matches(model_path, entry, counter)) candidates.push_back(&entry);
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified; sorting by name makes repeated scans pick the same projector
  // when several match.
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path* a, const fs::path* b) {
    return a->filename().native() < b->filename().native();
  });
  return *candidates.front();
}

// Follows links, so a link whose target is gone counts as missing. It asks for the file's status
// and does not open the file.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An unknown size becomes 0, so a new sidecar can still be recorded.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The record the scan goes on with after an update: the file's record when the write went through, the
// record it meant to write otherwise.
std::optional<ModelSidecar> after_update(std::expected<std::optional<ModelSidecar>, storage::IoError> written,
                                         std::optional<ModelSidecar> intended) {
  // Two cases fall through to the intended record: the write failed, as in a read-only directory,
  // or the edit declined and there was no record to hand back. The listing then shows the settled
  // state even though the disk does not hold it.
  if (written && *written) return std::move(*written);
  return intended;
}

// Clears a recorded projector that is gone or belongs to another model, and records one found beside a
// model that has none. Returns the sidecar the listing uses.
std::optional<ModelSidecar> settle_projector(const fs::path& model_path, const std::string& stem,
                                             std::optional<ModelSidecar> sc, const std::vector<fs::path>& entries,
                                             PlainModelCounter& counter) {
  // A model with embedded vision needs no separate projector, so its recorded path is not checked.
  if (sc && !sc->vision_embedded && sc->mmproj_path) {
    const fs::path recorded = *sc->mmproj_path;
    if (!metadata_readable(recorded) || !matches(model_path, recorded, &counter)) {
      log::info(kTarget, "scan: clearing stale mmproj_path from sidecar (mismatched or missing)");
      // The edit below works on the record as it is on disk at that moment; this copy is what the
      // listing falls back on if that write fails.
      ModelSidecar intended = *sc;
      intended.mmproj_path.reset();
      auto written = sidecar::update_sidecar(model_path, [&](std::optional<ModelSidecar> current)
                                                             -> std::optional<ModelSidecar> {
        // Another writer may have changed the sidecar since it was read; clear only what was found stale.
        if (!current || !current->mmproj_path || !sidecar::same_path(*current->mmproj_path, recorded))
          return std::nullopt;
        current->mmproj_path.reset();
        return current;
      });
      sc = after_update(std::move(written), std::move(intended));
    }
  }
  // After a clearing, the record may already name a different projector set by another writer, and
  // that one is kept. Otherwise the search below can find a replacement in the same pass.
  if (sc && (sc->vision_embedded || sc->mmproj_path)) return sc;

  const auto sibling = sibling_among(model_path, entries, &counter);
  // Without a projector the sidecar is still used, so the user's label and the install's id stay listed.
  if (!sibling) return sc;

  ModelSidecar intended;
  if (sc) {
    intended = *sc;
  } else {
    // The stem is the key the scan used for a model without a sidecar, so creating the record does
    // not change the id the model is listed under.
    intended.id = stem;
    intended.size_bytes = file_size_or_zero(model_path);
  }
  intended.mmproj_path = *sibling;
  // Only the projector is set on the record found on disk, so a label or override saved since the
  // scan read it survives.
  auto written = sidecar::update_sidecar(model_path, [&](std::optional<ModelSidecar> current) {
    if (current) {
      current->mmproj_path = *sibling;
      return current;
    }
    // Reached when there is no readable record. If an unreadable file is in the way,
    // update_sidecar moves it aside before this record takes its name.
    ModelSidecar fresh;
    fresh.id = stem;
    fresh.size_bytes = file_size_or_zero(model_path);
    fresh.mmproj_path = *sibling;
    return std::optional(std::move(fresh));
  });
  return after_update(std::move(written), std::move(intended));
}

}  // namespace

std::string base_name(std::string_view stem) {
  const std::string lowered = filename::ascii_lower(stem);
  std::size_t end = lowered.size();
  // A marker that is absent gives npos, which min ignores, so a stem without markers is kept
  // whole. In "Tiny-7B-Q4_K_M" the marker "-q4" is found at 7, which leaves "Tiny-7B". The
  // position fits the original stem because ASCII lowering changes no lengths.
  for (auto marker : kBaseNameMarkers) end = std::min(end, lowered.find(marker));
  std::string_view base = stem.substr(0, end);
  while (!base.empty() && is_separator(base.back())) base.remove_suffix(1);
  return std::string(base);
}

// Without a counter the generic rule looks at the directory as it is now, which suits single
// questions outside a scan.
bool mmproj_matches_model(const fs::path& model_path, const fs::path& mmproj_path) {
  return matches(model_path, mmproj_path, nullptr);
}

std::optional<fs::path> detect_mmproj_sibling(const fs::path& model_path) {
  const fs::path dir = model_path.parent_path();
  // A bare file name has no parent path; it yields no projector instead of a search of the working
  // directory.
  if (dir.empty()) return std::nullopt;
  return sibling_among(model_path, list_dir(dir), nullptr);
}

bool is_launch_mmproj_candidate(const fs::path& model_path, const fs::path& entry) {
  const std::string name = entry.filename().native();
  // Stricter than the sibling search, which accepts names with invalid bytes as far as the match
  // and does not check the file type.
  if (!storage::json::is_valid_utf8(name)) return false;
  const std::string lowered = filename::ascii_lower(name);
  if (!lowered.starts_with("mmproj") || !lowered.ends_with(".gguf")) return false;
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;
  return mmproj_matches_model(model_path, entry);
}

// Sidecar and header are merged here without writing anything. A damaged or partial file still
// gets a row, with the reason in unreadable_reason.
ModelInfo describe_model(const fs::path& model_path, const std::optional<ModelSidecar>& sc,
                         const std::optional<std::string>& active_id) {
  // One read of the head for the sniffed values, and one walk of the whole header: whether the file can be
  // served, whether it is all there, and the model's own name read whole.
  const auto head = metadata::gguf_sniff::read_head(model_path);
  const auto walked = gguf_meta::walk_gguf_header(model_path);
  metadata::FileRead read;
  if (head) read.head = metadata::gguf_sniff::HeadView(*head);
  // The name of a header that breaks the format's rules is withheld, so it cannot become the
  // display name through this route.
  if (walked && !walked->broken) read.header_name = walked->name;
  metadata::ModelMetadata meta = metadata::parse_model_metadata(model_path, sc, read);

  const bool labelled = sc && sc->user_label && !sc->user_label->empty();
  ModelInfo info;
  info.id = std::move(meta.id);
  info.name = labelled ? diagnostics::text::shown(*sc->user_label) : std::move(meta.name);
  info.family = std::move(meta.family);
  info.parameters_billions = meta.parameters_billions;
  info.context_window = meta.context_window;
  info.quantization = std::move(meta.quantization);
  info.size_bytes = meta.size_bytes;
  // Compared with info.id because meta.id has been moved from by now.
  info.active = active_id && *active_id == info.id;
  // True when the record names a projector; the file itself is not looked for here, which is why
  // the scan settles the sidecar first.
  info.mmproj_present = sc && sc->mmproj_path.has_value();
  // A projector adds vision to a model whose own metadata does not claim it.
  info.vision_supported = meta.vision_supported || info.mmproj_present;
  info.reasoning_supported = meta.thinking_supported;
  info.audio_supported = meta.audio_supported;
  info.layer_count = meta.layer_count;
  info.multimodal_capable = meta.multimodal_capable;
  // A repo made up of blanks counts as none.
  if (sc && sc->repo && !filename::trim(*sc->repo).empty()) info.repo = sc->repo;
  // A header that reads whole but breaks the format's rules is as unusable as one that does not read.
  if (!walked) info.unreadable_reason = walked.error().text();
  else if (walked->broken) info.unreadable_reason = std::string(gguf_meta::text(*walked->broken));
  // Derived from the reason, so the flag and the text cannot disagree.
  info.header_readable = !info.unreadable_reason;
  info.incomplete = walked && walked->cut_short();
  // Two models of one family may share a name: the file tells them apart.
  info.file_name = diagnostics::text::shown(model_path.filename().native());
  // A name sniffed from a header that does not read whole may be anyone's (a damaged copy of the model beside
  // it): the row is named by its file, unless the user named it.
  if (!info.header_readable && !labelled) {
    const std::string stem = filename::file_stem_lossy(model_path);
    info.name = metadata::display_name_from_stem(stem, filename::extract_quantization_from_stem(stem).value_or(""));
    // A stem may leave nothing to show as a name; the id then keeps the row from being blank.
    if (info.name.empty()) info.name = diagnostics::text::shown(info.id);
  }
  return info;
}

std::vector<ModelInfo> scan_models(const sidecar::ModelPlaces& places, const std::optional<std::string>& active_id) {
  return scan_models_dirs(places.model_dirs, active_id);
}

std::vector<ModelInfo> scan_models_dirs(const std::vector<fs::path>& dirs, const std::optional<std::string>& active_id) {
  std::vector<ModelInfo> out;
  // Holds both ids and stems, across all directories, so the first directory in the list wins.
  std::set<std::string, std::less<>> seen;
  PlainModelCounter counter;
  for (const auto& dir : dirs) {
    // The one listing serves the loop and the sibling search of every model in this directory.
    const std::vector<fs::path> entries = list_dir(dir);
    for (const auto& path : entries) {
      if (!sidecar::is_model_file(path)) continue;
      if (filename::ascii_lower(filename::lossy_utf8(path.filename().native())).starts_with("mmproj")) continue;
      const std::string stem = filename::file_stem_lossy(path);
      std::optional<ModelSidecar> sc = sidecar::read_sidecar(path);
      // Refers into the sidecar or to the stem without a copy, so its uses must come before the
      // sidecar is moved into settle_projector.
      const std::string& key = sc ? sc->id : stem;
      if (seen.contains(key)) continue;
      seen.insert(key);
      // With "a.gguf" listed under the sidecar id "x", both "x" and "a" are taken, so a second
      // "a.gguf" without a sidecar in a later directory is skipped. The test comes before
      // settling, so a skipped file's sidecar is not touched.
      seen.insert(stem);
      sc = settle_projector(path, stem, std::move(sc), entries, counter);
      out.push_back(describe_model(path, sc, active_id));
    }
  }
  return out;
}

std::vector<nlohmann::json> phone_model_entries(std::vector<ModelInfo> models,
                                                const std::optional<std::string>& active_id) {
  std::vector<nlohmann::json> out;
  out.reserve(models.size());
  for (auto& m : models) {
    // Worked out before the id is moved into the entry, and from `active_id` instead of the flag
    // stored in the row.
    const bool active = active_id && *active_id == m.id;
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = std::move(m.id);
    entry["name"] = std::move(m.name);
    entry["family"] = std::move(m.family);
    entry["parameters_billions"] = static_cast<double>(m.parameters_billions);
    entry["context_window"] = m.context_window;
    entry["quantization"] = std::move(m.quantization);
    entry["size_bytes"] = m.size_bytes;
    entry["active"] = active;
    entry["is_active"] = active;
    // The two warning keys are left out when they do not apply, so a reader has to take a missing
    // key as false.
    if (m.incomplete) entry["incomplete"] = true;
    if (!m.header_readable) entry["unreadable"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorva::llm::server::scan
