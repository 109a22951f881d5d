/*
 * Reads and writes the JSON records kept beside image models and LoRAs, vets catalog download URLs
 * and file names, and fills in missing catalog records by file digest. An id is first resolved to
 * a file, the record's path is derived from that file, and the bytes then pass through
 * read_sidecar_text or write_sidecar_text. Record readers fold their failures into a missing
 * value, while writers hand back an error. The digest part is a chain of coroutines that hashes
 * the file, asks the catalog and writes the record, with the disk work handed to
 * runtime::blocking.
 */
#include "image/sidecar.hpp"

#include <algorithm>
#include <cstdio>

#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/format.hpp"
#include "civitai/version_select.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorva::image::sidecar {
namespace {

namespace fs = std::filesystem;
namespace json = storage::json;
namespace text = diagnostics::text;
using json::Node;
using json::Reader;

// The position of a name here is the index that the switch in CivitaiSidecar::read works with:
// "recommended" is 4 and "unverified" is 5. Moving or inserting a name means renumbering the cases
// and the required list there.
constexpr std::string_view kCivitaiFields[] = {"civitai_version_id", "civitai_model_id", "base_model", "model_name",
                                               "recommended", "unverified"};
constexpr json::StructSpec kCivitaiSpec{"CivitaiSidecar", kCivitaiFields, 5, 5};

constexpr std::string_view kStackFields[] = {"lora_id", "strength"};
constexpr json::StructSpec kStackSpec{"LoraStackEntry", kStackFields, 2, 2};

// Tied by position to the switch in ImageModelOverrides::read: "sampler" is 0, and "lora_stacks",
// at 8, is what its default branch handles.
constexpr std::string_view kOverrideFields[] = {"sampler", "steps",  "cfg_scale",       "vae_override", "clip_skip",
                                                "width",   "height", "negative_prompt", "lora_stacks"};
constexpr json::StructSpec kOverrideSpec{"ImageModelOverrides", kOverrideFields, 9, 0};

// Folds an unreadable file and text that does not parse as T into the same nullopt, so the parse
// error is dropped and callers cannot tell the two apart.
template <class T>
std::optional<T> read_record(const fs::path& path) {
  auto bytes = read_sidecar_text(path);
  if (!bytes) return std::nullopt;
  auto rec = json::from_text<T>(*bytes);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// The id-based model readers and writers below all resolve through this, and take nullopt to mean
// that the model is not installed.
std::optional<fs::path> model_path(const config::DownloadPaths& paths, std::string_view id) {
  return asset_path::resolve_image_model_path(paths, id);
}

// Trims only for the test: a value with text in it comes back with its surrounding blanks intact.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

// ---- catalog download URLs ----

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::uint32_t port = 0;
};

// Gives an origin without a port the same number as one that spells it out, so https alone and
// https with ":443" compare equal. Any other scheme gets 0.
std::uint32_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

// Expects a host already in lower case, since capitals fail the test, as do "_", "%" and every
// non-ASCII byte.
bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// "scheme://host[:port]" followed, in a URL, by "/" and the rest; `rest` receives what follows the origin.
std::optional<Origin> parse_origin(std::string_view url, std::string_view* rest) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = format::ascii_lower(url.substr(0, sep));
  const std::string_view after = url.substr(sep + 3);
  // The authority stops at the first of these characters. When none occurs, end is npos and the
  // authority is all that remains.
  const auto end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  // Set before the authority is checked, so rest may be filled even when the result is nullopt.
  // Callers must test the result first.
  if (rest != nullptr) *rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // With userinfo the host is not the text before the first colon: "a:b@c" would yield "a"
  // although the host is "c". An "@" in the authority therefore refuses the whole origin.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host has colons of its own, so the port is looked for only after the "]". For
  // "[ab]:80" the host is "[ab]", brackets kept, and the port text is ":80".
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon and keeps it in the port text. A second colon, as in "a:1:2", thus
    // lands in the port and fails the digit test below.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  o.host = format::ascii_lower(host);
  if (o.host.empty()) return std::nullopt;
  // Bracketed hosts skip this test because brackets and colons are not in host_char's set.
  if (o.host.front() != '[' && !std::all_of(o.host.begin(), o.host.end(), host_char)) return std::nullopt;
  if (!port.empty()) {
    // Drops the colon, so "host:" with nothing after it is refused rather than given the default
    // port. The cap of five digits keeps stoul from overflowing or throwing: the largest value,
    // 99999, fits the 32-bit field.
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    o.port = static_cast<std::uint32_t>(std::stoul(std::string(port)));
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

bool same_origin(const Origin& a, const Origin& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

}  // namespace

storage::IoError model_not_found_error() {
  return storage::IoError{std::make_error_code(std::errc::no_such_file_or_directory), "image model not found"};
}

std::optional<std::string> read_sidecar_text(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing. The test comes before fopen,
  // which can open a directory for reading on Linux and would wait for a writer on a FIFO.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error. Without this check a read that
  // broke off halfway would pass as the whole text. An empty file is no error and gives an empty
  // string.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

std::expected<void, storage::IoError> write_sidecar_text(const fs::path& target, std::string_view text) {
  return storage::atomic_write::write_atomic(target, text);
}

// The two ids and "recommended" are written unconditionally because read() refuses a record that
// lacks one of them.
void CivitaiSidecar::write(json::Writer& w) const {
  w.begin_object();
  w.key("civitai_version_id").unsigned_integer(civitai_version_id);
  w.key("civitai_model_id").unsigned_integer(civitai_model_id);
  if (base_model) w.key("base_model").string(*base_model);
  if (model_name) w.key("model_name").string(*model_name);
  w.key("recommended");
  recommended.write(w);
  if (unverified) w.key("unverified").boolean(true);
  w.end_object();
}

json::Result<CivitaiSidecar> CivitaiSidecar::read(const Reader& rd, const Node& node) {
  CivitaiSidecar s;
  auto seen = json::read_struct(rd, node, kCivitaiSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(s.civitai_version_id, rd.integer<std::uint64_t>(n));
      case 1: return json::assign(s.civitai_model_id, rd.integer<std::uint64_t>(n));
      case 2: return json::assign(s.base_model, rd.opt_string(n));
      case 3: return json::assign(s.model_name, rd.opt_string(n));
      case 5: return json::assign(s.unverified, rd.boolean(n));
      default:
        // Index 4, "recommended", lands here. The kind is tested first, so a null or a list is
        // reported as a wrong type and never reaches CivitaiRecommended::read.
        if (n.kind != Node::Kind::object) return rd.invalid_type(n, "struct CivitaiRecommended");
        return json::assign(s.recommended, CivitaiRecommended::read(rd, n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Indexes 0, 1 and 4 are the version id, the model id and "recommended". The other three may be
  // missing and then keep their defaults, unverified being false.
  if (auto e = json::require(rd, node, kCivitaiSpec, *seen, {0, 1, 4})) return std::unexpected(*e);
  return s;
}

void LoraStackEntry::write(json::Writer& w) const {
  w.begin_object();
  w.key("lora_id").string(lora_id);
  w.key("strength").f32(strength);
  w.end_object();
}

json::Result<LoraStackEntry> LoraStackEntry::read(const Reader& rd, const Node& node) {
  LoraStackEntry e;
  auto seen = json::read_struct(rd, node, kStackSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    // Index 0 is "lora_id". The table has only one more entry, so whatever is left is "strength".
    if (i == 0) return json::assign(e.lora_id, rd.string(n));
    return json::assign(e.strength, rd.f32(n));
  });
  if (!seen) return std::unexpected(seen.error());
  // Both keys must be present: the default strength of 1.0 in the struct does not stand in for a
  // missing key.
  if (auto err = json::require(rd, node, kStackSpec, *seen, {0, 1})) return std::unexpected(*err);
  return e;
}

void ImageModelOverrides::write(json::Writer& w) const {
  w.begin_object();
  if (sampler) w.key("sampler").string(*sampler);
  if (steps) w.key("steps").unsigned_integer(*steps);
  if (cfg_scale) w.key("cfg_scale").f32(*cfg_scale);
  if (vae_override) w.key("vae_override").string(*vae_override);
  if (clip_skip) w.key("clip_skip").unsigned_integer(*clip_skip);
  if (width) w.key("width").unsigned_integer(*width);
  if (height) w.key("height").unsigned_integer(*height);
  if (negative_prompt) w.key("negative_prompt").string(*negative_prompt);
  if (!lora_stacks.empty()) {
    w.key("lora_stacks").begin_array();
    for (const auto& e : lora_stacks) e.write(w);
    w.end_array();
  }
  w.end_object();
}

json::Result<ImageModelOverrides> ImageModelOverrides::read(const Reader& rd, const Node& node) {
  ImageModelOverrides o;
  auto seen = json::read_struct(rd, node, kOverrideSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(o.sampler, rd.opt_string(n));
      case 1: return json::assign(o.steps, rd.opt_integer<std::uint32_t>(n));
      case 2: return json::assign(o.cfg_scale, rd.opt_f32(n));
      case 3: return json::assign(o.vae_override, rd.opt_string(n));
      case 4: return json::assign(o.clip_skip, rd.opt_integer<std::uint32_t>(n));
      case 5: return json::assign(o.width, rd.opt_integer<std::uint32_t>(n));
      case 6: return json::assign(o.height, rd.opt_integer<std::uint32_t>(n));
      case 7: return json::assign(o.negative_prompt, rd.opt_string(n));
      default:
        return json::assign(o.lora_stacks, rd.list(n, [&](const Node& e) { return LoraStackEntry::read(rd, e); }));
    }
  });
  // No json::require step follows, unlike in the two readers above, so each key may be missing and
  // "{}" reads back as an empty record.
  if (!seen) return std::unexpected(seen.error());
  return o;
}

std::optional<state::ImageGenerationDefaults> read_user_defaults_at(const fs::path& model_file) {
  return read_record<state::ImageGenerationDefaults>(asset_path::user_defaults_path(model_file));
}

std::optional<CivitaiSidecar> read_civitai_sidecar_at(const fs::path& asset_file) {
  return read_record<CivitaiSidecar>(asset_path::civitai_sidecar_path(asset_file));
}

std::optional<state::ImageGenerationDefaults> read_user_defaults(const config::DownloadPaths& paths,
                                                                 std::string_view model_id) {
  auto path = model_path(paths, model_id);
  if (!path) return std::nullopt;
  return read_user_defaults_at(*path);
}

std::expected<void, storage::IoError> write_user_defaults(const config::DownloadPaths& paths, std::string_view model_id,
                                                          const std::optional<state::ImageGenerationDefaults>& defaults) {
  auto path = model_path(paths, model_id);
  if (!path) return std::unexpected(model_not_found_error());
  // The record's path is derived from the resolved model file and not from the id, so writing and
  // read_user_defaults_at meet at the same place.
  const fs::path target = asset_path::user_defaults_path(*path);
  if (!defaults) {
    std::error_code ec;
    fs::remove(target, ec);
    // The goal is that no file is left, so one that was already gone counts as success. Other
    // failures, such as a folder that may not be changed, are reported.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(storage::IoError{ec, {}});
    return {};
  }
  return write_sidecar_text(target, json::to_pretty(*defaults));
}

std::optional<CivitaiSidecar> read_civitai_sidecar_for_model(const config::DownloadPaths& paths,
                                                             std::string_view model_id) {
  auto path = model_path(paths, model_id);
  if (!path) return std::nullopt;
  return read_civitai_sidecar_at(*path);
}

// Absent means that there is no readable catalog record. A record without recommendations still
// gives a value, one with nothing set in it.
std::optional<CivitaiRecommended> read_recommended_settings(const config::DownloadPaths& paths,
                                                            std::string_view model_id) {
  auto s = read_civitai_sidecar_for_model(paths, model_id);
  if (!s) return std::nullopt;
  return std::move(s->recommended);
}

std::optional<std::string> read_base_model_at(const std::optional<fs::path>& model_file,
                                              const std::optional<fs::path>& lora_file) {
  std::optional<CivitaiSidecar> found;
  if (model_file) found = read_civitai_sidecar_at(*model_file);
  // The LoRA is consulted only when the model has no readable record. A model record whose base
  // model is blank ends the search, and the result is absent even if the LoRA's record names one.
  if (!found && lora_file) found = read_civitai_sidecar_at(*lora_file);
  if (!found) return std::nullopt;
  return non_blank(found->base_model);
}

std::optional<std::string> read_base_model(const config::DownloadPaths& paths, std::string_view asset_id) {
  auto model_file = model_path(paths, asset_id);
  if (model_file) {
    // Returns even when the base model is blank, which keeps the precedence of read_base_model_at.
    // The LoRA's path is resolved only if this read finds no record.
    if (auto found = read_civitai_sidecar_at(*model_file)) return non_blank(found->base_model);
  }
  return read_base_model_at(std::nullopt, asset_path::resolve_lora_path(paths, asset_id));
}

std::expected<void, storage::IoError> write_civitai_sidecar(const fs::path& asset_file, const CivitaiSidecar& sidecar) {
  return write_sidecar_text(asset_path::civitai_sidecar_path(asset_file), json::to_pretty(sidecar));
}

std::optional<ImageModelOverrides> read_image_model_overrides(const config::DownloadPaths& paths,
                                                              std::string_view model_id) {
  auto path = model_path(paths, model_id);
  if (!path) return std::nullopt;
  // Two levels of missing: nullopt above means no such model, while an installed model without a
  // usable file gets an empty record, so callers can edit and write it back.
  return read_record<ImageModelOverrides>(asset_path::image_overrides_path(*path)).value_or(ImageModelOverrides{});
}

std::expected<void, storage::IoError> write_image_model_overrides(const config::DownloadPaths& paths,
                                                                  std::string_view model_id,
                                                                  const ImageModelOverrides& overrides) {
  auto path = model_path(paths, model_id);
  if (!path) return std::unexpected(model_not_found_error());
  return write_sidecar_text(asset_path::image_overrides_path(*path), json::to_pretty(overrides));
}

bool is_safe_civitai_url(std::string_view url, const Endpoints& places) {
  // Tested first, which also bounds the decoding loop below.
  if (url.size() > 2048) return false;
  // Steps by whole characters, not bytes, so a trailing byte of a multi-byte character is never
  // tested by itself.
  for (std::size_t i = 0; i < url.size();) {
    const auto d = text::decode(url, i);
    if (text::is_control(d.code_point)) return false;
    i += d.length;
  }
  std::string_view rest;
  auto origin = parse_origin(url, &rest);
  // A path is required: an origin followed by nothing, "?" or "#" is refused. Backslashes are
  // refused anywhere, since some URL parsers read them as "/" and would end the host elsewhere
  // than parse_origin does.
  if (!origin || !rest.starts_with('/') || url.find('\\') != std::string_view::npos) return false;
  // Listed origins must match in scheme, host and port together. A listed entry that does not
  // parse is passed over and matches nothing.
  for (const auto& allowed : places.catalog_download_origins) {
    auto a = parse_origin(allowed, nullptr);
    if (a && same_origin(*a, *origin)) return true;
  }
  // Only true subdomains match, on whole labels. With the domain "a.test" (6 bytes), "x.a.test"
  // has 8 bytes, more than 7, and passes. "a.test" and ".a.test" are too short, and "xa.test"
  // lacks the dot before the domain. An empty domain switches this rule off.
  const std::string domain = format::ascii_lower(places.catalog_content_domain);
  return !domain.empty() && origin->scheme == "https" && origin->port == 443 && origin->host.size() > domain.size() + 1 &&
         origin->host.ends_with("." + domain);
}

std::optional<std::string> sanitize_civitai_filename(std::string_view name) {
  const std::string_view t = text::trim(name);
  // The limit counts bytes of the trimmed name, not characters. The test for ".." looks at the
  // whole name, so "a..b" is refused too.
  if (t.empty() || t.size() > 256 || t.find("..") != std::string_view::npos || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = text::decode(t, i);
    if (text::is_control(d.code_point)) return std::nullopt;
    i += d.length;
  }
  return std::string(t);
}

CatalogLookup CatalogLookup::from_settings(const config::DesktopSettings& settings) {
  return CatalogLookup{settings.civitai_api_enabled, civitai::Endpoints::from_settings(settings)};
}

// Blocks for the length of the whole file, so coroutines go through sha256_hex_of_file. An empty
// file is not an error and yields the digest of no bytes.
std::expected<std::string, storage::IoError> sha256_hex_of_file_blocking(const fs::path& path) {
  static constexpr std::size_t kChunk = 262'144;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage::IoError::from_errno(errno));
  std::vector<std::uint8_t> buffer(kChunk, 0);
  crypto::Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any byte arrives. Nothing was consumed, so trying
    // again loses no data.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(storage::IoError::from_errno(err));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes just read are hashed. The
    // rest is left over from an earlier round or from the initial fill.
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const auto digest = sha.finish();
  if (!digest) return std::unexpected(storage::IoError::invalid_data("sha-256 failed"));
  return crypto::hex::encode(*digest);
}

// Takes path by value so that it lives in the coroutine frame. The lambda holds a reference to it
// while the blocking work runs.
boost::asio::awaitable<std::expected<std::string, storage::IoError>> sha256_hex_of_file(fs::path path) {
  co_return co_await runtime::blocking([&] { return sha256_hex_of_file_blocking(path); });
}

boost::asio::awaitable<std::expected<bool, storage::IoError>> maybe_write_civitai_sidecar_for(fs::path path,
                                                                                            CatalogLookup lookup) {
  if (!lookup.enabled) co_return false;
  auto digest = co_await sha256_hex_of_file(path);
  if (!digest) co_return std::unexpected(digest.error());
  auto found = co_await civitai::version_select::version_by_hash(*digest, lookup.endpoints);
  // A failed request and a digest the catalog does not know both end as false. Only trouble with
  // the local files becomes an error.
  if (!found || !*found) co_return false;
  const auto& version = **found;
  // A sidecar cannot be read back without its model id, so none is written.
  if (!version.model_id) co_return false;

  CivitaiSidecar record;
  record.civitai_version_id = version.id;
  record.civitai_model_id = *version.model_id;
  if (version.base_model && !text::trim(*version.base_model).empty()) record.base_model = version.base_model;
  if (version.model_name) {
    record.model_name = version.model_name;
  } else {
    // A second request is made only when the version carries no model name. If it fails, the
    // record is still written without a name, and sidecar_up_to_date will pick the file again at
    // the next backfill.
    auto details = co_await civitai::version_select::model_details(*version.model_id, lookup.endpoints);
    if (details && !text::trim(details->name).empty()) record.model_name = details->name;
  }
  // "recommended" is a required key, so a version without recommendations gets an empty record
  // instead of none.
  record.recommended = version.recommended.value_or(CivitaiRecommended{});
  auto written = co_await runtime::blocking([&] { return write_civitai_sidecar(path, record); });
  if (!written) co_return std::unexpected(written.error());
  log::info(kLogTarget, "civitai sidecar written", {{"reason", "civitai_match"}});
  co_return true;
}

namespace {

// A missing or unparsable sidecar counts as outdated, and so does one whose model name is absent
// or blank.
bool sidecar_up_to_date(const fs::path& file) {
  const auto record = read_civitai_sidecar_at(file);
  return record && record->model_name && !text::trim(*record->model_name).empty();
}

std::vector<fs::path> backfill_candidates(const fs::path& dir, std::span<const std::string_view> extensions) {
  std::vector<fs::path> out;
  for (auto& file : asset_path::regular_files_in(dir)) {
    const auto stem = file.stem().string();
    auto ext = file.extension().string();
    if (!json::is_valid_utf8(stem) || !json::is_valid_utf8(ext) || !stem.starts_with("civitai-")) continue;
    // extension() includes the dot, so a usable one has at least two characters. This drops "" and
    // ".", and it keeps substr(1) below from throwing on an empty string.
    if (ext.size() < 2) continue;
    // The list is compared without the dot and in lower case, so ".GGUF" is looked up as "gguf".
    // The "civitai-" prefix, by contrast, must match in case.
    ext = format::ascii_lower(std::string_view(ext).substr(1));
    if (std::ranges::find(extensions, ext) == extensions.end()) continue;
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> backfill_missing_civitai_sidecars(config::DownloadPaths paths, CatalogLookup lookup) {
  const std::pair<fs::path, std::span<const std::string_view>> dirs[] = {
      {asset_path::image_models_dir(paths), asset_path::kModelExtensions},
      {asset_path::loras_dir(paths), asset_path::kLoraExtensions},
  };
  for (const auto& [dir, extensions] : dirs) {
    // The lambda borrows dir and extensions from dirs, which stays alive in the coroutine frame
    // until both folders are done.
    auto files = co_await runtime::blocking([&] { return backfill_candidates(dir, extensions); });
    for (const auto& file : files) {
      if (co_await runtime::blocking([&] { return sidecar_up_to_date(file); })) continue;
      auto done = co_await maybe_write_civitai_sidecar_for(file, lookup);
      // One file's error is logged and the loop moves on, so a single unreadable model does not
      // hold up the rest. A plain false, for instance for a file unknown to the catalog, is not
      // logged here.
      if (!done) {
        log::debug(kLogTarget, "civitai sidecar backfill skipped", {{"target", "image.sidecar"}});
      } else if (*done) {
        log::info(kLogTarget, "civitai sidecar backfilled", {{"target", "image.sidecar"}});
      }
    }
  }
}

}  // namespace quorva::image::sidecar
