#include "shell/plugins/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include "config/paths.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::shell::plugins::updater {
namespace json = storage::json;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::shell::plugins::updater";
constexpr std::string_view kFallbackName = "quorva-desktop-update";

UpdaterError fail(UpdaterError::Kind kind, std::string detail = {}) {
  return UpdaterError{kind, std::move(detail)};
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(handle, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form only.
  int parts = 0;
  std::size_t pos = 0;
  std::uint32_t first = 0;
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const auto piece = std::string_view(host).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

struct Limits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
  std::uint64_t max_bytes;
};

struct Sink {
  std::string bytes;
  std::uint64_t max = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->bytes.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->bytes.append(data, n);
  return n;
}

std::expected<std::string, UpdaterError> fetch(const std::string& url, const Limits& limits, bool allow_loopback_http) {
  if (auto ok = check_url(url, allow_loopback_http); !ok) return std::unexpected(ok.error());
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return std::unexpected(fail(UpdaterError::Kind::network, "libcurl did not start"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(fail(UpdaterError::Kind::network, "libcurl did not start"));
  Sink sink;
  sink.max = limits.max_bytes;
  const std::string user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (allow_loopback_http && url.starts_with("http:")) {
    // A redirect could leave loopback over plain http: none are followed in this mode.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  }
  const CURLcode rc = curl_easy_perform(h);
  if (sink.too_large) return std::unexpected(fail(UpdaterError::Kind::too_large));
  if (rc != CURLE_OK) return std::unexpected(fail(UpdaterError::Kind::network, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected(fail(UpdaterError::Kind::http_status, std::to_string(status)));
  return std::move(sink.bytes);
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const auto at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

}  // namespace

std::string_view UpdaterError::code() const {
  switch (kind) {
    case Kind::bad_public_key: return "bad_public_key";
    case Kind::insecure_url: return "insecure_url";
    case Kind::network: return "network";
    case Kind::http_status: return "http_status";
    case Kind::too_large: return "too_large";
    case Kind::bad_manifest: return "bad_manifest";
    case Kind::bad_version: return "bad_version";
    case Kind::no_update: return "no_update";
    case Kind::missing_signature: return "missing_signature";
    case Kind::bad_signature: return "bad_signature";
    case Kind::nothing_downloaded: return "nothing_downloaded";
    case Kind::write_failed: return "write_failed";
    case Kind::reveal_failed: return "reveal_failed";
  }
  return "network";
}

std::string UpdaterError::text() const {
  auto with = [this](std::string_view base) {
    return detail.empty() ? std::string(base) : std::string(base) + ": " + detail;
  };
  switch (kind) {
    case Kind::bad_public_key: return "the update public key is not usable";
    case Kind::insecure_url: return "update addresses must use https";
    case Kind::network: return with("the update server could not be reached");
    case Kind::http_status: return with("the update server answered with an error status");
    case Kind::too_large: return "the update is larger than allowed";
    case Kind::bad_manifest: return with("the update manifest is not valid");
    case Kind::bad_version: return "the update manifest's version is not a valid version";
    case Kind::no_update: return "no newer version is available";
    case Kind::missing_signature: return "the update is not signed";
    case Kind::bad_signature: return "the update's signature does not verify";
    case Kind::nothing_downloaded: return "no update has been downloaded";
    case Kind::write_failed: return with("the update could not be saved");
    case Kind::reveal_failed: return with("the update could not be shown");
  }
  return {};
}

json::Result<Manifest> Manifest::read(const json::Reader& rd, const json::Node& node) {
  static constexpr std::string_view kFields[] = {"version", "url", "signature"};
  static constexpr json::StructSpec kSpec{"Manifest", kFields, 3, 2};
  Manifest m;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(m.version, rd.string(n));
      case 1: return json::assign(m.url, rd.string(n));
      default: return json::assign(m.signature, rd.opt_string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kSpec, *seen, {0, 1})) return std::unexpected(*e);
  return m;
}

std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view configured) {
  auto file = crypto::base64::decode(configured);
  if (!file) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  std::string text(file->begin(), file->end());
  if (text.ends_with('\n')) text.pop_back();
  auto lines = split(text, '\n');
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  // Line 1 names the key; line 2 is the key.
  if (lines.size() != 2 || lines[0].empty()) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  auto key = crypto::base64::decode_key32(lines[1]);
  if (!key) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  return *key;
}

std::expected<void, UpdaterError> verify_signature(std::string_view bytes, std::string_view signature_b64,
                                                   const PublicKey& key) {
  if (signature_b64.empty()) return std::unexpected(fail(UpdaterError::Kind::missing_signature));
  auto signature = crypto::base64::decode(signature_b64);
  if (!signature || signature->size() != 64) return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  const int ok = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (ok != 1) return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  return {};
}

std::optional<Version> parse_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numeric_part(core[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_ok(id)) return std::nullopt;
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::expected<void, UpdaterError> check_url(std::string_view url, bool allow_loopback_http) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::unexpected(fail(UpdaterError::Kind::insecure_url));
  const auto scheme = parsed.part(CURLUPART_SCHEME);
  const auto host = parsed.part(CURLUPART_HOST);
  if (!scheme || !host) return std::unexpected(fail(UpdaterError::Kind::insecure_url));
  if (*scheme == "https") return {};
  if (*scheme == "http" && allow_loopback_http && is_loopback_host(*host)) return {};
  return std::unexpected(fail(UpdaterError::Kind::insecure_url));
}

std::string package_file_name(std::string_view url) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::string(kFallbackName);
  const auto path = parsed.part(CURLUPART_PATH).value_or("");
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                     });
  return plain ? name : std::string(kFallbackName);
}

Updater::Updater(Endpoints endpoints, std::string current_version, std::shared_ptr<opener::Launcher> launcher)
    : endpoints_(std::move(endpoints)), current_version_(std::move(current_version)), launcher_(std::move(launcher)) {}

std::filesystem::path Updater::download_dir() const {
  if (!endpoints_.update_download_dir.empty()) return endpoints_.update_download_dir;
  return config::app_data_dir() / "updates";
}

std::expected<Manifest, UpdaterError> Updater::fetch_manifest() {
  auto body = fetch(endpoints_.updater_manifest_url,
                    {endpoints_.connect_timeout, endpoints_.manifest_timeout, endpoints_.max_manifest_bytes},
                    endpoints_.allow_loopback_http);
  if (!body) return std::unexpected(body.error());
  auto manifest = json::from_text<Manifest>(*body);
  if (!manifest) return std::unexpected(fail(UpdaterError::Kind::bad_manifest, manifest.error().message));
  return std::move(*manifest);
}

std::expected<std::optional<UpdateInfo>, UpdaterError> Updater::check() {
  auto current = parse_version(current_version_);
  if (!current) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  auto manifest = fetch_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto offered = parse_version(manifest->version);
  if (!offered) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  if (compare(*offered, *current) != std::strong_ordering::greater) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{manifest->version, current_version_});
}

std::expected<Package, UpdaterError> Updater::download() {
  auto key = parse_public_key(endpoints_.updater_public_key);
  if (!key) return std::unexpected(key.error());
  auto current = parse_version(current_version_);
  if (!current) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  auto manifest = fetch_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto offered = parse_version(manifest->version);
  if (!offered) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  if (compare(*offered, *current) != std::strong_ordering::greater)
    return std::unexpected(fail(UpdaterError::Kind::no_update));
  if (!manifest->signature || manifest->signature->empty())
    return std::unexpected(fail(UpdaterError::Kind::missing_signature));
  if (auto ok = check_url(manifest->url, endpoints_.allow_loopback_http); !ok) return std::unexpected(ok.error());

  auto bytes = fetch(manifest->url,
                     {endpoints_.connect_timeout, endpoints_.package_timeout, endpoints_.max_package_bytes},
                     endpoints_.allow_loopback_http);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = verify_signature(*bytes, *manifest->signature, *key); !ok) {
    log::warn(kTarget, "update refused: signature does not verify", {{"version", manifest->version}});
    return std::unexpected(ok.error());
  }
  const auto file = download_dir() / package_file_name(manifest->url);
  if (auto written = storage::atomic_write::write_atomic(file, *bytes); !written)
    return std::unexpected(fail(UpdaterError::Kind::write_failed, written.error().text()));
  log::info(kTarget, "update downloaded and verified", {{"version", manifest->version}});
  Package package{manifest->version, file};
  std::lock_guard lock(mutex_);
  kept_ = Kept{package, *manifest->signature};
  return package;
}

std::expected<Package, UpdaterError> Updater::install() {
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (!kept) return std::unexpected(fail(UpdaterError::Kind::nothing_downloaded));
  auto key = parse_public_key(endpoints_.updater_public_key);
  if (!key) return std::unexpected(key.error());
  // The kept file sits in a user-writable folder: check it again right before handing it over.
  std::ifstream in(kept->package.file, std::ios::binary);
  if (!in) return std::unexpected(fail(UpdaterError::Kind::nothing_downloaded));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto ok = verify_signature(bytes, kept->signature, *key); !ok) return std::unexpected(ok.error());
  if (!launcher_) return std::unexpected(fail(UpdaterError::Kind::reveal_failed, "no launcher"));
  if (auto shown = opener::reveal_item_in_dir(*launcher_, kept->package.file); !shown)
    return std::unexpected(fail(UpdaterError::Kind::reveal_failed, shown.error().text()));
  return kept->package;
}

std::expected<Package, UpdaterError> Updater::download_and_install() {
  auto package = download();
  if (!package) return package;
  return install();
}

}  // namespace quorva::shell::plugins::updater
