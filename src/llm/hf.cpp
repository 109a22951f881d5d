/*
 * Queries the model hub for GGUF models, their file lists, readmes and owner pictures, and turns
 * the answers into typed records. Each public coroutine checks or clamps its input, builds a URL
 * from the endpoints and moves the blocking GET onto runtime::blocking. There capped_get bounds
 * the body and sorts refusals from network failures, and the JSON answers are then parsed into
 * records. Failures travel back as HfFailure values, and no state is kept between calls, so
 * requests do not depend on one another.
 */
#include "llm/hf.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "downloads/helpers.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/url.hpp"

namespace quorva::llm::hf {
namespace {

namespace json = storage::json;

using runtime::http::Cause;

constexpr std::string_view kLogTarget = "quorva_desktop_lib::llm::hf";
constexpr std::uint64_t kJsonCap = 1 << 20;
// The hub's plain model list leaves out "lastModified"; asking for it means naming every key a hit is read
// from, since an answer with "expand" holds only the keys named (and "id").
constexpr std::string_view kHitKeys =
    "&expand=downloads&expand=likes&expand=pipeline_tag&expand=library_name&expand=tags&expand=lastModified";
// Counted in bytes after trimming, so a query in a non-Latin script reaches the limit with fewer
// characters.
constexpr std::size_t kMaxQueryBytes = 128;
constexpr std::size_t kMaxSlugBytes = 96;

// The readme and avatar calls pass shorter limits than api_client does. Plain HTTP to loopback is
// governed by the endpoints alone, so every request made here follows the same setting.
runtime::http::Options hub_client(const Endpoints& e, std::chrono::seconds connect, std::chrono::seconds total) {
  runtime::http::Options o;
  o.connect_timeout = connect;
  o.total_timeout = total;
  o.allow_loopback_http = e.allow_loopback_http;
  o.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  return o;
}

runtime::http::Options api_client(const Endpoints& e) {
  return hub_client(e, std::chrono::seconds(4), std::chrono::seconds(15));
}

// Independent of the locale, unlike std::tolower, and bytes outside A to Z, UTF-8 sequences
// included, pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fail every range.
// Both file path parts and avatar slugs are held to this set.
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The hub answered, but not with what was asked.
HfFailure unreadable() { return HfFailure{HfError::BadResponse, Cause{Cause::Code::unreadable}}; }

// A refused status's failure: its own cause, else a plain refusal for a 4xx.
HfFailure refused(long status, std::optional<Cause> cause) {
  return HfFailure{HfError::BadResponse, runtime::http::refusal_of_status(status, std::move(cause))};
}

template <class T>
std::expected<std::vector<T>, HfFailure> read_list(std::string_view body) {
  // The parser's own error is dropped: malformed JSON and a record lacking a required field both
  // reach the caller as an unreadable answer.
  auto list = json::read_text(body, [](const json::Reader& rd, const json::Node& n) {
    return rd.list(n, [&rd](const json::Node& item) { return T::read(rd, item); });
  });
  if (!list) return std::unexpected(unreadable());
  return std::move(*list);
}

// How much of a refused answer's body is read for the hub's error code when its header does not carry one.
constexpr std::size_t kRefusalBodyBytes = 4096;

// The wait a refusal asked for: Retry-After, else the reset of the hub's RateLimit field.
std::optional<std::uint32_t> asked_wait(const runtime::http::Head& head) {
  // A Retry-After that does not parse does not end the search; the RateLimit field is still tried.
  if (const auto value = head.header("retry-after"))
    if (auto wait = downloads::helpers::parse_retry_after(*value, std::chrono::system_clock::now())) return wait;
  if (const auto value = head.header("ratelimit")) return downloads::helpers::parse_rate_limit_reset(*value);
  return std::nullopt;
}

// Why the hub refused, from its error code (the X-Error-Code field) and its status.
std::optional<Cause> refusal_cause(const runtime::http::Head& head) {
  // The hub's own code is looked at before the status because it says more: a 401 with
  // RepoNotFound means a missing repository, which the number alone would not tell. An absent
  // field equals none of the names and falls through to the status.
  const auto code = head.header("x-error-code");
  if (code == "GatedRepo") return Cause{Cause::Code::needs_approval};
  if (code == "RepoNotFound" || code == "EntryNotFound" || code == "RevisionNotFound")
    return Cause{Cause::Code::not_found};
  return runtime::http::cause_of_status(head.status, asked_wait(head));
}

// What a capped GET ended with.
struct Capped {
  std::string body;
  long status = 0;
  std::optional<Cause> cause;  // of a refused status
};

// A GET whose body is taken up to `cap` bytes: beyond it the answer fails (cut_at_cap false) or is cut
// there and kept (true). A status outside 2xx comes back with its cause and without its body (of a 401 or
// 403 without an error code, only the first bytes are read, for a code or message named there).
std::expected<Capped, HfFailure> capped_get(const runtime::http::Options& client, const std::string& url,
                                            std::uint64_t cap, bool cut_at_cap, std::stop_token stop,
                                            runtime::http::Head* head_out = nullptr) {
  // The hooks below capture these locals by reference. That holds because fetch_chunks is called
  // synchronously and its result is in hand before this function returns; the call therefore
  // blocks its thread and belongs inside runtime::blocking.
  Capped out;
  bool over = false;
  bool full = false;
  bool reading_refusal = false;
  std::string refusal;
  runtime::http::BodyHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    out.status = head.status;
    // Copied before the status is judged, so the caller has the headers of a refusal as well.
    if (head_out) *head_out = head;
    if (!head.success()) {
      out.cause = refusal_cause(head);
      // The body is worth reading only when neither the error code nor the status gave a cause.
      // For other refusals the hook returns false, which ends the transfer before any body is
      // taken.
      reading_refusal = !out.cause && (head.status == 401 || head.status == 403);
      return reading_refusal;
    }
    // A declared length over the cap fails at once instead of after a full cap's worth of
    // download. The length may be absent, so on_chunk counts the bytes as well. In cutting mode a
    // long body is expected and this test is skipped.
    if (auto length = head.content_length(); !cut_at_cap && length && *length > cap) {
      over = true;
      return false;
    }
    out.body.reserve(8192);
    return true;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    if (reading_refusal) {
      // The subtraction cannot wrap: reading goes on only while fewer than kRefusalBodyBytes are
      // held, and each append is trimmed to what is left.
      refusal.append(chunk.substr(0, kRefusalBodyBytes - refusal.size()));
      return refusal.size() < kRefusalBodyBytes;
    }
    // The body never grows past the cap, which keeps the subtraction below from wrapping. With a
    // cap of 10, 8 bytes held and a chunk of 5, cutting mode appends 2 bytes and stops; otherwise
    // the whole answer fails.
    if (out.body.size() + chunk.size() > cap) {
      if (!cut_at_cap) {
        over = true;
        return false;
      }
      out.body.append(chunk.substr(0, cap - out.body.size()));
      full = true;
      return false;
    }
    out.body.append(chunk);
    // A body that lands exactly on the cap is complete as far as the caller cares, so the transfer
    // stops here rather than waiting for a further chunk just to discard it.
    if (cut_at_cap && out.body.size() == cap) {
      full = true;
      return false;
    }
    return true;
  };
  auto head = runtime::http::fetch_chunks(runtime::http::Request{url, std::nullopt, {}}, client, std::move(hooks),
                                          std::move(stop));
  // The status noted by on_head is consulted before the fetch's own result. A refusal whose
  // transfer the hook ended early would otherwise be taken for a lost connection.
  if (out.status != 0 && !(out.status >= 200 && out.status <= 299)) {  // the caller decides
    if (reading_refusal) {
      // The hub names a gated repository in its body when the field is missing ("GatedRepo", or its message
      // "Access to model … is restricted"). Any other 401 is what it answers a caller without an account for
      // a missing or private repository alike.
      if (refusal.find("GatedRepo") != std::string::npos || refusal.find("is restricted") != std::string::npos)
        out.cause = Cause{Cause::Code::needs_approval};
      else if (out.status == 401)
        out.cause = Cause{Cause::Code::not_found};
    }
    return out;
  }
  // Must come before the next test: stopping at the cap was this function's decision, and it is to
  // be reported as a bad answer, not as being offline.
  if (over) return std::unexpected(unreadable());
  // A fetch that ended without a head is excused only when the body was deliberately cut. A
  // connection that broke midway fails, and the partial body is dropped.
  if (!head && !full) return std::unexpected(HfFailure{HfError::Network, Cause{Cause::Code::offline}});
  return out;
}

std::expected<std::string, HfFailure> capped_json(const runtime::http::Options& client, const std::string& url,
                                                  std::uint64_t cap, std::stop_token stop) {
  auto got = capped_get(client, url, cap, false, std::move(stop));
  if (!got) return std::unexpected(got.error());
  // capped_get hands back refused statuses as ordinary values, so they have to be turned into
  // failures here before the body is used as JSON.
  if (got->status < 200 || got->status > 299) return std::unexpected(refused(got->status, got->cause));
  return std::move(got->body);
}

std::string_view effective_port(const runtime::http::url::Parts& p) {
  // Makes an origin written with its default port equal to one written without: https with no port
  // and https with port 443 compare the same.
  if (!p.port.empty()) return p.port;
  return p.scheme == "https" ? "443" : "80";
}

// The URL is on exactly this origin: same scheme, host and port, and no user info.
bool on_origin(const runtime::http::url::Parts& url, std::string_view origin) {
  const auto o = runtime::http::url::split(origin);
  if (!o || url.has_userinfo) return false;
  return url.scheme == o->scheme && iequals_ascii(url.host, o->host) && effective_port(url) == effective_port(*o);
}

std::string media_type(const runtime::http::Head& head, std::string_view url) {
  // The result is always one of these five names. A header naming another type is not copied into
  // the data URI; the guess from the URL takes over.
  static constexpr std::array<std::string_view, 5> kTypes{"image/png", "image/jpeg", "image/webp", "image/gif",
                                                          "image/svg+xml"};
  if (auto ct = head.header("content-type")) {
    // Parameters after the semicolon are cut off, so "image/png; charset=binary" is compared as
    // "image/png". Without a semicolon, find returns npos and the whole value is kept.
    const auto value = diagnostics::text::trim(ct->substr(0, ct->find(';')));
    for (auto t : kTypes)
      if (value == t) return std::string(t);
  }
  // The extension is looked for anywhere in the URL, not just at its end, so one followed by a
  // query string still counts. PNG is the answer when nothing matches.
  if (url.find(".webp") != std::string_view::npos) return "image/webp";
  if (url.find(".jpg") != std::string_view::npos || url.find(".jpeg") != std::string_view::npos) return "image/jpeg";
  if (url.find(".gif") != std::string_view::npos) return "image/gif";
  if (url.find(".svg") != std::string_view::npos) return "image/svg+xml";
  return "image/png";
}

// The avatar URL of the first entry of `list` whose `name_key` matches the slug (ASCII case ignored).
std::optional<std::string> avatar_in(const nlohmann::json& answer, std::string_view list, std::string_view name_key,
                                     std::string_view slug) {
  const auto it = answer.find(list);
  if (it == answer.end() || !it->is_array()) return std::nullopt;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    const auto name = entry.find(name_key);
    if (name == entry.end() || !name->is_string() || !iequals_ascii(name->get_ref<const std::string&>(), slug))
      continue;
    const auto url = entry.find("avatarUrl");
    if (url != entry.end() && url->is_string()) return url->get<std::string>();
    // The first entry with the right name decides, even if it has no usable picture; later entries
    // of the same list are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

bool valid_repo_part(std::string_view part) {
  // The two dot names consist of permitted characters but act as path steps in a URL, so they need
  // a test of their own.
  if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Accepts exactly one slash with a valid part on each side. Callers rely on this to put the id
// into URL paths without encoding it. Two parts of at most 96 bytes and the slash make 193, so the
// 256 limit merely turns away long input before it is scanned.
bool is_valid_repo_id(std::string_view repo_id) {
  if (repo_id.empty() || repo_id.size() > 256) return false;
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo_id.substr(0, slash);
  const auto name = repo_id.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return false;
  return valid_repo_part(owner) && valid_repo_part(name);
}

// The slash is given to the encoder as a character to keep, so a file in a subfolder keeps its
// path: "owner/name" and "q4/m.gguf" give "/owner/name/resolve/main/q4/m.gguf?download=true" after
// the base. The branch is the same "main" that list_files and readme read.
std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view file) {
  std::string out(base);
  out += '/';
  out += runtime::http::url::percent_encode(repo, "/");
  out += "/resolve/main/";
  out += runtime::http::url::percent_encode(file, "/");
  out += "?download=true";
  return out;
}

bool is_valid_file_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  // Refuses two dots in a row anywhere, not just as a whole path part, so "a..b.gguf" is turned
  // down as well.
  if (path.find("..") != std::string_view::npos) return false;
  std::string lowered(path);
  for (auto& c : lowered) c = ascii_lower(c);
  // Tested on the lower-cased copy, so "Model.GGUF" passes. It also rules out a trailing slash.
  if (!lowered.ends_with(".gguf")) return false;
  // Walks the parts between slashes. An empty part, as in "a//b.gguf", fails, and the loop ends
  // when no further slash is found, after the last part has been checked too.
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.size() > 192) return false;
    for (unsigned char c : part)
      if (!is_name_char(c)) return false;  // controls, backslashes and non-ASCII included
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view sort_key(HfSort sort) {
  switch (sort) {
    case HfSort::Downloads: return "downloads";
    case HfSort::Likes: return "likes";
    case HfSort::LastModified: return "lastModified";
    case HfSort::Trending: return "trendingScore";
  }
  // Reached only by a value outside the enumerators, which an enum can hold after a cast; such a
  // value sorts by downloads.
  return "downloads";
}

// The window's spelling differs from the hub's: "last_modified" here becomes "lastModified" in
// sort_key. Matching is exact, and an unknown word gives nothing rather than a default order,
// leaving that choice to the caller.
std::optional<HfSort> sort_from_window(std::string_view text) {
  if (text == "downloads") return HfSort::Downloads;
  if (text == "likes") return HfSort::Likes;
  if (text == "last_modified") return HfSort::LastModified;
  if (text == "trending") return HfSort::Trending;
  return std::nullopt;
}

json::Result<HfModelHit> HfModelHit::read(const json::Reader& rd, const json::Node& node) {
  // The switch below works by position in this array, so a name that is added or moved needs its
  // case changed with it. "modelId" is last and is handled by the default case.
  static constexpr std::array<std::string_view, 9> kFields{"id",   "model_id",     "downloads", "likes", "pipeline_tag",
                                                           "library_name", "tags", "lastModified", "modelId"};
  static constexpr json::StructSpec kSpec{"HfModelHit", kFields, 8, 1};
  HfModelHit h;
  // Both spellings are held aside until the whole object is read, because JSON keys may come in
  // any order. "model_id" wins over "modelId", and "id" stands in when neither is there; that is
  // why "id" is the one required field.
  std::optional<std::string> model_id;
  std::optional<std::string> older_model_id;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(h.id, rd.string(n));
      case 1: return json::assign(model_id, rd.string(n));
      case 2: return json::assign(h.downloads, rd.integer<std::uint64_t>(n));
      case 3: return json::assign(h.likes, rd.integer<std::uint64_t>(n));
      case 4: return json::assign(h.pipeline_tag, rd.opt_string(n));
      case 5: return json::assign(h.library_name, rd.opt_string(n));
      case 6: return json::assign(h.tags, rd.string_list(n));
      case 7: return json::assign(h.last_modified, rd.opt_string(n));
      default: return json::assign(older_model_id, rd.opt_string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kSpec, *seen, {0})) return std::unexpected(std::move(*e));
  // The hub names a model by "id" (older answers also "modelId"), never "model_id".
  h.model_id = model_id ? std::move(*model_id) : older_model_id ? std::move(*older_model_id) : h.id;
  return h;
}

// Writes the same key names that read accepts, including the camel-case "lastModified" beside
// "model_id", so a written hit can be read back with its model_id intact.
void HfModelHit::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("model_id").string(model_id);
  w.key("downloads").unsigned_integer(downloads);
  w.key("likes").unsigned_integer(likes);
  w.key("pipeline_tag").string_or_null(pipeline_tag);
  w.key("library_name").string_or_null(library_name);
  w.key("tags").strings(tags);
  w.key("lastModified").string_or_null(last_modified);
  w.end_object();
}

void HfFile::write(json::Writer& w) const {
  w.begin_object();
  w.key("path").string(path);
  w.key("size").unsigned_integer(size);
  w.key("lfs_oid_sha256").string_or_null(lfs_oid_sha256);
  w.end_object();
}

// Neither field is required, so an empty object is accepted. gguf_files copes with that by falling
// back to the entry's own size and leaving the hash unset.
json::Result<RawLfs> RawLfs::read(const json::Reader& rd, const json::Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"oid", "size"};
  static constexpr json::StructSpec kSpec{"RawLfs", kFields, 2, 0};
  RawLfs l;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) {
    return i == 0 ? json::assign(l.oid, rd.opt_string(n)) : json::assign(l.size, rd.integer<std::uint64_t>(n));
  });
  if (!seen) return std::unexpected(seen.error());
  return l;
}

json::Result<RawEntry> RawEntry::read(const json::Reader& rd, const json::Node& node) {
  static constexpr std::array<std::string_view, 4> kFields{"type", "path", "size", "lfs"};
  static constexpr json::StructSpec kSpec{"RawEntry", kFields, 4, 2};
  RawEntry e;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(e.type, rd.string(n));
      case 1: return json::assign(e.path, rd.string(n));
      case 2: return json::assign(e.size, rd.integer<std::uint64_t>(n));
      default: return json::assign(e.lfs, rd.optional(n, [&](const json::Node& x) { return RawLfs::read(rd, x); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Type and path must be present, since gguf_files filters on both. Size and "lfs" may be
  // missing.
  if (auto err = json::require(rd, node, kSpec, *seen, {0, 1})) return std::unexpected(std::move(*err));
  return e;
}

json::Result<HfRepoInfo::Sibling> HfRepoInfo::Sibling::read(const json::Reader& rd, const json::Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"rfilename", "size"};
  static constexpr json::StructSpec kSpec{"Sibling", kFields, 2, 1};
  Sibling s;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) {
    if (i == 0) return json::assign(s.rfilename, rd.string(n));
    return json::assign(s.size, rd.opt_integer<std::uint64_t>(n));
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto err = json::require(rd, node, kSpec, *seen, {0})) return std::unexpected(std::move(*err));
  return s;
}

json::Result<HfRepoInfo> HfRepoInfo::read(const json::Reader& rd, const json::Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"siblings"};
  static constexpr json::StructSpec kSpec{"HfRepoInfo", kFields, 1, 0};
  HfRepoInfo info;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t, const json::Node& n) {
    return json::assign(info.siblings, rd.list(n, [&](const json::Node& x) { return Sibling::read(rd, x); }));
  });
  if (!seen) return std::unexpected(seen.error());
  return info;
}

// Takes the entries by value so that paths can be moved into the result. Entries that are not
// files or do not end in ".gguf", in whatever case, are skipped, and the order of the rest is
// kept.
std::vector<HfFile> gguf_files(std::vector<RawEntry> entries) {
  std::vector<HfFile> files;
  for (auto& e : entries) {
    if (e.type != "file") continue;
    std::string lowered = e.path;
    for (auto& c : lowered) c = ascii_lower(c);
    if (!lowered.ends_with(".gguf")) continue;
    HfFile f;
    f.path = std::move(e.path);
    // The LFS size is preferred as long as it is not zero. With an LFS size of 4000000000 and an
    // entry size of 134 the file gets 4000000000; with an LFS size of 0 it gets 134.
    f.size = (e.lfs && e.lfs->size != 0) ? e.lfs->size : e.size;
    // Only 64 hexadecimal digits, the length of a SHA-256 digest, are taken as a hash. Anything
    // else leaves the field empty but keeps the file in the list. Lower-casing gives one spelling
    // to compare against.
    if (e.lfs && e.lfs->oid && e.lfs->oid->size() == 64 &&
        std::all_of(e.lfs->oid->begin(), e.lfs->oid->end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      std::string oid = *e.lfs->oid;
      for (auto& c : oid) c = ascii_lower(c);
      f.lfs_oid_sha256 = std::move(oid);
    }
    files.push_back(std::move(f));
  }
  return files;
}

// The arguments are taken by value because the lambda refers to them while the coroutine is
// suspended. They live in the coroutine's frame, whereas a reference to a caller's temporary could
// dangle by then.
boost::asio::awaitable<std::expected<std::string, HfFailure>> fetch_capped_json(runtime::http::Options client,
                                                                             std::string url, std::uint64_t cap,
                                                                             std::stop_token stop) {
  co_return co_await runtime::blocking([&] { return capped_json(client, url, cap, stop); });
}

boost::asio::awaitable<std::expected<std::vector<HfModelHit>, HfFailure>> search_sorted(std::string query,
                                                                                     std::uint32_t limit, HfSort sort,
                                                                                     Endpoints endpoints,
                                                                                     std::stop_token stop) {
  const std::string q(diagnostics::text::trim(query));
  if (q.empty() || q.size() > kMaxQueryBytes || diagnostics::text::has_control(q)) co_return std::unexpected(HfFailure{HfError::InvalidInput});
  // A limit outside the range is adjusted rather than refused: 0 becomes 1 and 200 becomes 50.
  limit = std::clamp<std::uint32_t>(limit, 1, 50);
  const auto client = api_client(endpoints);
  // Only the length of the query is logged, not its text.
  log::info(kLogTarget, "hf search", {{"query_len", q.size()}, {"limit", limit}, {"sort", sort_key(sort)}});
  const std::string url = endpoints.hub_web_base + "/api/models?search=" + runtime::http::url::percent_encode(q) +
                          "&filter=gguf&sort=" + std::string(sort_key(sort)) + "&direction=-1&limit=" +
                          std::to_string(limit) + std::string(kHitKeys);
  auto body = co_await fetch_capped_json(client, url, kJsonCap, std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto hits = read_list<HfModelHit>(*body);
  if (!hits) co_return std::unexpected(hits.error());
  log::info(kLogTarget, "hf search returned", {{"count", hits->size()}});
  co_return std::move(*hits);
}

// Works as search_sorted does but without a search term, so there is no text to validate, and with
// a lower ceiling of 20 hits.
boost::asio::awaitable<std::expected<std::vector<HfModelHit>, HfFailure>> trending(std::uint32_t limit, HfSort sort,
                                                                                Endpoints endpoints,
                                                                                std::stop_token stop) {
  limit = std::clamp<std::uint32_t>(limit, 1, 20);
  const auto client = api_client(endpoints);
  log::info(kLogTarget, "hf trending", {{"limit", limit}, {"sort", sort_key(sort)}});
  const std::string url = endpoints.hub_web_base + "/api/models?filter=gguf&sort=" + std::string(sort_key(sort)) +
                          "&direction=-1&limit=" + std::to_string(limit) + std::string(kHitKeys);
  auto body = co_await fetch_capped_json(client, url, kJsonCap, std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto hits = read_list<HfModelHit>(*body);
  if (!hits) co_return std::unexpected(hits.error());
  log::info(kLogTarget, "hf trending returned", {{"count", hits->size()}});
  co_return std::move(*hits);
}

// Makes one request for the tree of "main" and does not descend into directory entries, which
// gguf_files drops by their type. The id is checked first because it goes into the path as it
// stands.
boost::asio::awaitable<std::expected<std::vector<HfFile>, HfFailure>> list_files(std::string repo, Endpoints endpoints,
                                                                              std::stop_token stop) {
  if (!is_valid_repo_id(repo)) co_return std::unexpected(HfFailure{HfError::InvalidInput});
  const auto client = api_client(endpoints);
  log::debug(kLogTarget, "hf tree list", {{"repo", repo}});
  auto body = co_await fetch_capped_json(client, endpoints.hub_web_base + "/api/models/" + repo + "/tree/main", kJsonCap,
                                         std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto entries = read_list<RawEntry>(*body);
  if (!entries) co_return std::unexpected(entries.error());
  auto files = gguf_files(std::move(*entries));
  log::info(kLogTarget, "hf tree returned gguf files", {{"count", files.size()}});
  co_return files;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, HfFailure>> readme(std::string repo, Endpoints endpoints,
                                                                                 std::stop_token stop) {
  if (!is_valid_repo_id(repo)) co_return std::unexpected(HfFailure{HfError::InvalidInput});
  const auto client = hub_client(endpoints, std::chrono::seconds(3), std::chrono::seconds(5));
  log::debug(kLogTarget, "hf readme fetch", {{"repo", repo}});
  const std::string url = endpoints.hub_web_base + "/" + repo + "/raw/main/README.md";
  // Asks for cutting at the cap, so a long readme comes back shortened instead of failing.
  auto got = co_await runtime::blocking([&] { return capped_get(client, url, kReadmeKeptBytes, true, stop); });
  if (!got) co_return std::unexpected(got.error());
  // Having no readme is a normal outcome, so a 404 gives an empty optional and success; it must be
  // caught before the general status test turns it into a failure.
  if (got->status == 404) co_return std::nullopt;
  if (got->status < 200 || got->status > 299) co_return std::unexpected(refused(got->status, got->cause));
  // The cut at the cap can fall inside a multi-byte UTF-8 character, so the bytes cannot be
  // assumed to be well-formed text.
  std::string text = diagnostics::text::lossy(got->body);
  log::info(kLogTarget, "hf readme returned", {{"bytes", text.size()}});
  co_return std::optional<std::string>(std::move(text));
}

boost::asio::awaitable<std::expected<std::string, HfFailure>> org_avatar(std::string slug, Endpoints endpoints,
                                                                      std::stop_token stop) {
  if (slug.empty() || slug.size() > kMaxSlugBytes ||
      !std::all_of(slug.begin(), slug.end(), [](char c) { return is_name_char(static_cast<unsigned char>(c)); }))
    co_return std::unexpected(HfFailure{HfError::InvalidInput});
  auto client = hub_client(endpoints, std::chrono::seconds(3), std::chrono::seconds(6));
  // The origin check further down covers only the URL it is given. A followed redirect could lead
  // the picture request to another host after that check, so a 3xx ends as a bad response instead.
  client.follow_redirects = false;

  auto body = co_await fetch_capped_json(client, endpoints.hub_web_base + "/api/quicksearch?q=" + runtime::http::url::percent_encode(slug),
                                         kJsonCap, stop);
  if (!body) co_return std::unexpected(body.error());
  // Exceptions are switched off for this parse; broken JSON yields a discarded value, which is
  // tested next.
  const auto answer = nlohmann::json::parse(*body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(unreadable());
  std::optional<std::string> url;
  if (answer.is_object()) {
    // Organisations come first, and users are tried only if that gave no URL. The two lists name
    // their entries under different keys, "name" and "user".
    url = avatar_in(answer, "orgs", "name", slug);
    if (!url) url = avatar_in(answer, "users", "user", slug);
  }
  // The empty case has to be ruled out before front() is called on the string below.
  if (!url || url->empty()) co_return std::unexpected(HfFailure{HfError::BadResponse});
  // A path relative to the hub gets the hub's base in front. A value starting with two slashes is
  // treated alike and stays on the hub's host instead of naming a new one.
  if (url->front() == '/') *url = endpoints.hub_web_base + *url;

  // Only the hub itself or its avatar CDN, parsed rather than matched as text: "https://huggingface.co@x/"
  // and "https://huggingface.co.x/" name other hosts.
  const auto parts = runtime::http::url::split(*url);
  if (!parts || !(on_origin(*parts, endpoints.hub_web_base) || on_origin(*parts, endpoints.hub_avatar_cdn)))
    co_return std::unexpected(HfFailure{HfError::BadResponse});

  runtime::http::Head head;
  // An oversized picture fails rather than being cut, since a truncated image is of no use. The
  // head is collected for the content type.
  auto picture = co_await runtime::blocking([&] { return capped_get(client, *url, kAvatarMaxBytes, false, stop, &head); });
  if (!picture) co_return std::unexpected(picture.error());
  if (picture->status < 200 || picture->status > 299) co_return std::unexpected(HfFailure{HfError::BadResponse});
  std::string uri = "data:" + media_type(head, *url) + ";base64," + crypto::base64::encode(std::string_view(picture->body));
  log::debug(kLogTarget, "hf org avatar fetched");
  co_return uri;
}

}  // namespace quorva::llm::hf
