/*
 * Finds, fetches and checks application updates, then shows the verified package to the user. A
 * manifest gives the version, the address and the signature; the version is compared with the
 * running one, and the package is held in memory until its Ed25519 signature verifies. Only then
 * is it written to disk and remembered in kept_, which install() needs. That memory lasts as long
 * as the Updater, so a new one must download again even if the file is still there. The mutex
 * guards kept_ alone, not the transfers.
 */
#include "shell/plugins/updater.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include "config/paths.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/download.hpp"
#include "runtime/http/url.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::shell::plugins::updater {
namespace json = storage::json;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::shell::plugins::updater";
constexpr std::string_view kFallbackName = "quorva-desktop-update";

UpdaterError fail(UpdaterError::Kind kind, std::string detail = {}) {
  return UpdaterError{kind, std::move(detail)};
}

namespace http = runtime::http;

// Manifest and package transfers differ only in the total time and the size cap passed in; the
// rest comes from the same endpoint settings.
http::Options transfer_options(const Endpoints& endpoints, std::chrono::milliseconds total, std::uint64_t cap) {
  http::Options options;
  options.connect_timeout = endpoints.connect_timeout;
  options.total_timeout = total;
  options.max_body_bytes = cap;
  options.allow_loopback_http = endpoints.allow_loopback_http;
  options.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  return options;
}

// Size and status errors keep a kind of their own; every other transport error becomes `network`,
// with the client's detail attached.
UpdaterError transfer_failure(const http::Error& e) {
  switch (e.kind) {
    case http::Error::Kind::too_large: return fail(UpdaterError::Kind::too_large);
    case http::Error::Kind::status: return fail(UpdaterError::Kind::http_status, std::to_string(e.status));
    default: return fail(UpdaterError::Kind::network, e.detail);
  }
}

// The manifest, whole, in memory.
std::expected<std::string, UpdaterError> fetch_text(const std::string& url, const http::Options& options) {
  if (auto ok = check_url(url, options.allow_loopback_http); !ok) return std::unexpected(ok.error());
  auto answer = http::fetch(http::Request{url, std::nullopt, {}}, options);
  if (!answer) return std::unexpected(transfer_failure(answer.error()));
  // Only 200 counts as success: a 204 or a 206 is refused as well, with its number as the detail.
  if (answer->status() != 200)
    return std::unexpected(fail(UpdaterError::Kind::http_status, std::to_string(answer->status())));
  return std::move(answer->body);
}

// The package, in memory too: its signature is checked over the whole of it before anything is kept.
std::expected<std::string, UpdaterError> fetch_package(const std::string& url, const http::Options& options) {
  if (auto ok = check_url(url, options.allow_loopback_http); !ok) return std::unexpected(ok.error());
  std::string bytes;
  http::DownloadHooks hooks;
  // Gathers the chunks without counting them: the size cap travels in `options`, and a body over
  // it is reported by the download as too_large.
  hooks.on_chunk = [&](std::span<const char> chunk) {
    bytes.append(chunk.data(), chunk.size());
    return true;
  };
  auto done = http::download(http::DownloadRequest{url, {}, std::nullopt}, options, hooks);
  if (!done) return std::unexpected(transfer_failure(done.error()));
  if (done->head.status != 200)
    return std::unexpected(fail(UpdaterError::Kind::http_status, std::to_string(done->head.status)));
  return bytes;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Accepts a plain decimal number without leading zeros: "0" and "10" pass, "01" and an empty text
// do not. A number too large for 64 bits, such as 18446744073709551616, is refused and does not
// wrap around.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// Callers rely on this to notice missing parts. The pieces are views into `s` and must not outlive
// it.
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

// Only the kinds wrapped in with() show their detail: http_status with "404" reads "the update
// server answered with an error status: 404".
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

// The case numbers are positions in kFields, and so are the required ones {0, 1}; changing the
// order of the fields means changing all three places. The signature is optional here so that a
// manifest without one still parses for check(), and download() can then answer missing_signature.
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

// Two layers of base64: the configured text decodes to a small two-line file, whose second line
// decodes to the 32 key bytes.
std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view configured) {
  auto file = crypto::base64::decode(configured);
  if (!file) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  std::string text(file->begin(), file->end());
  // Drops a single final newline, so that it does not count as a third, empty line. With a second
  // one the file has three lines and is refused.
  if (text.ends_with('\n')) text.pop_back();
  auto lines = split(text, '\n');
  // Allows for CRLF line ends: "name\r\nkey\r\n" has lost its last \n and been split by now, and
  // each piece still carries its \r.
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  // Line 1 names the key; line 2 is the key.
  if (lines.size() != 2 || lines[0].empty()) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  auto key = crypto::base64::decode_key32(lines[1]);
  if (!key) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  return *key;
}

// Checks an Ed25519 signature over the whole buffer in one call, which is why the package must be
// complete in memory. An empty signature is reported as missing; one that does not decode to
// exactly 64 bytes is bad.
std::expected<void, UpdaterError> verify_signature(std::string_view bytes, std::string_view signature_b64,
                                                   const PublicKey& key) {
  if (signature_b64.empty()) return std::unexpected(fail(UpdaterError::Kind::missing_signature));
  auto signature = crypto::base64::decode(signature_b64);
  if (!signature || signature->size() != 64) return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return std::unexpected(fail(UpdaterError::Kind::bad_public_key));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here. The algorithm also has no piecewise update, hence the single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  const int ok = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Success is exactly 1. A mismatch gives 0 and other errors may give a negative value, so
  // testing for non-zero would accept a failure.
  if (ok != 1) return std::unexpected(fail(UpdaterError::Kind::bad_signature));
  return {};
}

// Cuts the text from the right. "1.4.0-beta-2.1+build.7" first loses "build.7", which is checked
// and then ignored; the first hyphen then splits off "beta-2.1", giving the identifiers "beta-2"
// and "1"; what remains must be three numbers. The plus sign has to go first, since build text may
// contain hyphens: "1.0.0+a-b" is a release, not a pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    // For "1.0.0+" the split gives one empty piece, which fails the check, so a bare plus sign is
    // refused.
    for (auto id : split(build, '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // Without this "1.0.0-" would pass as the release 1.0.0, since an empty pre-release part means
    // a release from here on.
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
      // Numeric identifiers may not start with a zero: "beta.01" is refused, while "beta.0a" is
      // not a number and passes. compare() depends on this when it ranks numbers by their length.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Orders by the three numbers, then by the pre-release identifiers from left to right. For example
// 1.2.0-rc.2 < 1.2.0-rc.10 < 1.2.0-rc.x < 1.2.0. For the release rule below, true ranks above
// false, so the side with an empty list is the greater one.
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
      // Compares numbers as text: without leading zeros the longer one is larger, so "9" (one
      // digit) ranks below "10" (two), and equal lengths compare digit by digit. No conversion
      // means that no length can overflow.
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters.
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
  }
  // Equal as far as both go, so the longer list ranks higher: "rc" is below "rc.1".
  return a.pre.size() <=> b.pre.size();
}

// Plain http passes only when the setting allows it and the host is a loopback one as well. An
// address that can't be split is reported as insecure too.
std::expected<void, UpdaterError> check_url(std::string_view url, bool allow_loopback_http) {
  const auto parts = http::url::split(url);
  if (!parts) return std::unexpected(fail(UpdaterError::Kind::insecure_url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && allow_loopback_http && http::url::is_loopback_host(parts->host)) return {};
  return std::unexpected(fail(UpdaterError::Kind::insecure_url));
}

// Takes the last path segment: "/rel/app-1.2.tar.gz" gives "app-1.2.tar.gz". The result is joined
// to the download folder, so it must be a bare name: a path ending in a slash, a leading dot, or a
// character such as a space or a percent sign leads to the fallback name.
std::string package_file_name(std::string_view url) {
  const auto parts = http::url::split(url);
  if (!parts) return std::string(kFallbackName);
  const std::string& path = parts->path;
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
  auto body = fetch_text(endpoints_.updater_manifest_url,
                        transfer_options(endpoints_, endpoints_.manifest_timeout, endpoints_.max_manifest_bytes));
  if (!body) return std::unexpected(body.error());
  auto manifest = json::from_text<Manifest>(*body);
  if (!manifest) return std::unexpected(fail(UpdaterError::Kind::bad_manifest, manifest.error().message));
  return std::move(*manifest);
}

// Reads its own version before any request, so an unusable one fails without using the network. It
// looks at neither the key nor the signature, so it may offer an update that download() then
// refuses.
std::expected<std::optional<UpdateInfo>, UpdaterError> Updater::check() {
  auto current = parse_version(current_version_);
  if (!current) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  auto manifest = fetch_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto offered = parse_version(manifest->version);
  if (!offered) return std::unexpected(fail(UpdaterError::Kind::bad_version));
  // Equal and older versions both count as nothing new: running 1.4.0 and offered 1.3.9 gives an
  // empty success, not an error.
  if (compare(*offered, *current) != std::strong_ordering::greater) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{manifest->version, current_version_});
}

// Fetches the manifest afresh and does not rely on an earlier check(). The tests that need no
// transfer of the package come first, so a bad key, an old version or a missing signature costs no
// large download. Nothing reaches the disk or kept_ before the signature has verified.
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

  auto bytes = fetch_package(manifest->url,
                             transfer_options(endpoints_, endpoints_.package_timeout, endpoints_.max_package_bytes));
  if (!bytes) return std::unexpected(bytes.error());
  // A refusal here only drops the bytes in memory, so a package kept from an earlier download
  // stays as it was.
  if (auto ok = verify_signature(*bytes, *manifest->signature, *key); !ok) {
    log::warn(kTarget, "update refused: signature does not verify", {{"version", manifest->version}});
    return std::unexpected(ok.error());
  }
  const auto file = download_dir() / package_file_name(manifest->url);
  if (auto written = storage::atomic_write::write_atomic(file, *bytes); !written)
    return std::unexpected(fail(UpdaterError::Kind::write_failed, written.error().text()));
  log::info(kTarget, "update downloaded and verified", {{"version", manifest->version}});
  Package package{manifest->version, file};
  // Locked only for the assignment, so a long transfer doesn't hold up install(). Coming after the
  // write, it makes a package known only once its file is complete.
  std::lock_guard lock(mutex_);
  kept_ = Kept{package, *manifest->signature};
  return package;
}

// Does not run the package: it checks the kept file and has the opener reveal it, and the user
// takes it from there.
std::expected<Package, UpdaterError> Updater::install() {
  // Copied under the lock, so that reading and verifying a large file happens without holding it.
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
  // A file that was deleted or can't be opened gives the same answer as no download at all, since
  // the remedy is the same: download again.
  if (!in) return std::unexpected(fail(UpdaterError::Kind::nothing_downloaded));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The signature is the one remembered from the download, not something read from the folder, so
  // a file changed since then no longer matches and is not shown.
  if (auto ok = verify_signature(bytes, kept->signature, *key); !ok) return std::unexpected(ok.error());
  if (!launcher_) return std::unexpected(fail(UpdaterError::Kind::reveal_failed, "no launcher"));
  if (auto shown = opener::reveal_item_in_dir(*launcher_, kept->package.file); !shown)
    return std::unexpected(fail(UpdaterError::Kind::reveal_failed, shown.error().text()));
  return kept->package;
}

// A failed download ends here, even when an earlier package is still kept. After a good one,
// install() reads the file back from disk and verifies it a second time.
std::expected<Package, UpdaterError> Updater::download_and_install() {
  auto package = download();
  if (!package) return package;
  return install();
}

}  // namespace quorva::shell::plugins::updater
