#include "support/release_host.hpp"
#include "support/server_thread.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quorva::testing {

// The pointer holds either a plain httplib::Server or an SSLServer, so the routes are set the same
// way for both. port stays 0 until start() binds. loop is declared last and is therefore destroyed
// before the server it runs.
struct FakeReleaseHost::Server {
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  ServerThread loop;
};

namespace {

// Frees the key and the certificate on every way out, also when make_identity throws halfway: both
// OpenSSL free functions accept null.
struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, written as PEM to `pem_path`.
void make_identity(TlsIdentity& id, const std::filesystem::path& pem_path) {
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (id.key == nullptr || id.cert == nullptr) throw std::runtime_error("key generation");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  // Both offsets are seconds from now: the certificate is valid from one hour ago until 24 hours
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 24 * 3600);
  X509_set_pubkey(id.cert, id.key);
  // This pointer belongs to the certificate, so adding the entry changes the subject in place. The
  // issuer is copied from it afterwards and must come second, or it would lack the CN.
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(id.cert, name);
  // CA:TRUE lets a client load this same certificate as its trust root. The key identifier is a
  // hash of the public key, so the key must be set before it. The IP entry is what a client checks
  // when it connects by address.
  add_extension(id.cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(id.cert, NID_subject_key_identifier, "hash");
  add_extension(id.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing");

  // Only the certificate is written; the private key stays in memory.
  FILE* f = std::fopen(pem_path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("certificate file");
  PEM_write_X509(f, id.cert);
  std::fclose(f);
}

// N of "bytes=N-"; none for anything else.
std::optional<std::uint64_t> open_range_start(const std::string& value) {
  constexpr std::string_view prefix = "bytes=";
  // The shortest accepted value has one digit and the dash: "bytes=5-" is 8 characters and gives
  // 5. "bytes=5-9" fails on its last character, and "bytes=0-1,5-" fails in the loop on the inner
  // dash.
  if (value.rfind(prefix, 0) != 0 || value.size() < prefix.size() + 2 || value.back() != '-') return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = prefix.size(); i + 1 < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(value[i] - '0');
  }
  return n;
}

// The bytes of an asset, from memory or from a file.
struct Source {
  // With body set the bytes come from memory and fd stays -1; otherwise fd is owned here and
  // closed with the last reference to the Source.
  std::shared_ptr<const std::string> body;
  int fd = -1;
  std::uint64_t size = 0;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  // Up to `length` bytes at `offset` into `out`; the count read.
  std::size_t read(std::uint64_t offset, std::size_t length, char* out) const {
    if (offset >= size) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    if (body) {
      std::copy_n(body->data() + offset, length, out);
      return length;
    }
    // pread takes its offset as an argument and leaves the file position alone. An error and the
    // end of the file both come back as 0, which the sender treats as a reason to end the
    // connection.
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

// Gives 32 hexadecimal digits from 16 random bytes. The constructor draws one token per host, and
// the storage server accepts only links that carry it.
std::string random_token() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_of(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// SHA-256 of a string or of a file's bytes, hexadecimal.
std::string sha256_hex(const std::string* body, const std::filesystem::path* file) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (body != nullptr) {
    EVP_DigestUpdate(ctx, body->data(), body->size());
  } else {
    std::ifstream in(*file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
      // The last read usually falls short of the 1 MiB buffer and sets the stream's fail state,
      // yet gcount still tells how much arrived. Hashing by gcount before the loop tests the
      // stream again keeps that tail in the digest.
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return hex_of(out, len);
}

std::int64_t epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string not_found_json() {
  return R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest/releases/releases#get-a-release-by-tag-name","status":"404"})";
}

}  // namespace

FakeReleaseHost::FakeReleaseHost() : FakeReleaseHost(Options{}) {}

// The handlers set below capture this, so the host must stay in place and outlive its server
// loops.
FakeReleaseHost::FakeReleaseHost(Options options)
    : options_(options),
      download_(std::make_unique<Server>()),
      storage_(std::make_unique<Server>()),
      api_(std::make_unique<Server>()),
      signature_(random_token()),
      rate_limit_reset_(epoch_seconds() + 3600) {
  // All three servers present one certificate, so a client needs only ca_file() to verify any of
  // them. id may go at the end of this block because each server's SSL context takes its own
  // references to the certificate and key.
  if (options_.tls) {
    TlsIdentity id;
    make_identity(id, ca_file());
    download_->http = std::make_unique<httplib::SSLServer>(id.cert, id.key);
    storage_->http = std::make_unique<httplib::SSLServer>(id.cert, id.key);
    api_->http = std::make_unique<httplib::SSLServer>(id.cert, id.key);
  } else {
    download_->http = std::make_unique<httplib::Server>();
    storage_->http = std::make_unique<httplib::Server>();
    api_->http = std::make_unique<httplib::Server>();
  }

  // Holds mutex_ for the whole answer, so a listing never mixes states from before and after a
  // change by the test. The request is noted first, which means refused ones appear in the lists
  // too.
  api_->http->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    api_requests_.push_back(req.path);
    api_accepts_.push_back(req.get_header_value("Accept"));
    api_user_agents_.push_back(req.get_header_value("User-Agent"));
    // Refused before the rate limit is looked at, so a request without a User-Agent uses up none
    // of it.
    if (req.get_header_value("User-Agent").empty()) {
      res.status = 403;
      res.set_content("Request forbidden by administrative rules. Please make sure your request has a User-Agent "
                      "header (https://docs.github.com/en/rest/overview/resources-in-the-rest-api#user-agent-required)."
                      " Check https://developer.github.com for other possible causes.\n",
                      "text/plain; charset=utf-8");
      return;
    }
    // Decided before counting, so the headers already include this request. With a limit of 2, the
    // first answer reports 1 remaining and the second 0; the third is refused and the used count
    // stays at 2. The max keeps the remaining count at 0 when the test lowers the limit below what
    // is already used. Redirects and 404 answers count as well.
    const bool limited = api_used_ >= rate_limit_;
    if (!limited) ++api_used_;
    res.set_header("x-ratelimit-limit", std::to_string(rate_limit_));
    res.set_header("x-ratelimit-remaining", std::to_string(std::max(0, rate_limit_ - api_used_)));
    res.set_header("x-ratelimit-used", std::to_string(api_used_));
    res.set_header("x-ratelimit-reset", std::to_string(rate_limit_reset_));
    res.set_header("x-ratelimit-resource", "core");
    if (limited) {
      res.status = rate_limit_status_;
      res.set_content(R"json({"message":"API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated requests get a higher rate limit. Check out the documentation for more details.)","documentation_url":"https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"})json",
                      "application/json; charset=utf-8");
      return;
    }

    // "/repos/<owner>/<name><rest>" or "/repositories/<id><rest>".
    std::string repository;
    std::string rest;
    const std::string& path = req.path;
    // For "/repos/acme/app/releases/latest" the slashes after the owner and the name are at 11 and
    // 15, giving repository "acme/app" and rest "/releases/latest". A path that ends at the name
    // leaves both empty and gets the 404 below.
    if (path.rfind("/repos/", 0) == 0) {
      const std::size_t owner_end = path.find('/', 7);
      const std::size_t name_end = owner_end == std::string::npos ? std::string::npos : path.find('/', owner_end + 1);
      if (name_end != std::string::npos) {
        repository = path.substr(7, name_end - 7);
        rest = path.substr(name_end);
      }
      // A former name is not served directly: the client has to follow a 301 to the address by id.
      // The id is the repository's position in repository_ids_, where rename_repository has put
      // the new name in the old one's place.
      if (auto moved = renamed_.find(repository); moved != renamed_.end()) {
        const auto id = std::find(repository_ids_.begin(), repository_ids_.end(), moved->second) - repository_ids_.begin();
        const std::string location = api_url() + "/repositories/" + std::to_string(id) + rest;
        res.status = 301;
        res.set_header("Location", location);
        res.set_content(nlohmann::json{{"message", "Moved Permanently"},
                                       {"url", location},
                                       {"documentation_url", "https://docs.github.com/v3/#http-redirects"}}
                            .dump(),
                        "application/json; charset=utf-8");
        return;
      }
    } else if (path.rfind("/repositories/", 0) == 0) {
      const std::size_t id_end = path.find('/', 14);
      if (id_end != std::string::npos) {
        // stoul throws on text that is no number or is too large. Swallowing that leaves
        // repository empty, as an id beyond the list does, and both end in the 404 below.
        try {
          const std::size_t id = std::stoul(path.substr(14, id_end - 14));
          if (id < repository_ids_.size()) repository = repository_ids_[id];
        } catch (const std::exception&) {
        }
        rest = path.substr(id_end);
      }
    }

    const Release* found = nullptr;
    // The loops run to the end without a break, so the release added last wins: "latest" means
    // latest added, not highest version. Prereleases are skipped here but can be found by tag.
    if (rest == "/releases/latest") {
      for (const auto& r : releases_)
        if (r.repository == repository && !r.prerelease) found = &r;
    } else if (rest.rfind("/releases/tags/", 0) == 0) {
      const std::string tag = rest.substr(15);
      for (const auto& r : releases_)
        if (r.repository == repository && r.tag == tag) found = &r;
    }
    if (found == nullptr || repository.empty()) {
      res.status = 404;
      res.set_content(not_found_json(), "application/json; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content(release_json(*found), "application/json; charset=utf-8");
  });

  // A path is looked up in a fixed order: a canned answer, then a redirect set by the test, then
  // an added asset. Credentials are counted here but do not stop the answer.
  download_->http->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    download_requests_.push_back(req.path);
    user_agents_.push_back(req.get_header_value("User-Agent"));
    if (req.has_header("Authorization")) ++download_credentials_;
    if (auto a = answers_.find(req.path); a != answers_.end()) {
      // Answered as it stands: the server library would otherwise apply a Range to this body (a 416).
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = a->second.status;
      for (const auto& [name, value] : a->second.headers) res.set_header(name, value);
      res.set_content(a->second.body, "application/json");
      return;
    }
    if (auto r = redirects_.find(req.path); r != redirects_.end()) {
      res.set_redirect(r->second.second, r->second.first);
      return;
    }
    auto it = asset_ids_.find(req.path);
    if (it == asset_ids_.end()) {
      res.status = 404;
      res.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    // The storage link names the asset by its index in assets_. Of the query, the storage server
    // checks only sig.
    res.set_redirect(storage_url() + "/storage/" + std::to_string(it->second) + "?sp=r&se=2099-01-01&sig=" +
                         signature_,
                     302);
  });

  storage_->http->Get(R"(/storage/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    // A unique_lock, because it is released before the delay and the sending; a slow asset would
    // otherwise block the other handlers and the test's calls.
    std::unique_lock lock(mutex_);
    storage_requests_.push_back(req.path);
    user_agents_.push_back(req.get_header_value("User-Agent"));
    // The signed link already authorises the request, so a client that carries its Authorization
    // header across the redirect gets a 400 here.
    if (req.has_header("Authorization")) {
      ++refused_credentials_;
      res.status = 400;
      res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InvalidArgument</Code>"
                      "<Message>Only one auth mechanism allowed</Message></Error>",
                      "application/xml");
      return;
    }
    const std::size_t id = std::stoul(req.matches[1].str());
    if (req.get_param_value("sig") != signature_ || id >= assets_.size()) {
      res.status = 403;
      res.set_content("<Error><Code>AuthenticationFailed</Code></Error>", "application/xml");
      return;
    }
    // Counts down over requests: with 2, the first two fetches of the asset get a 403 and the
    // third gets the bytes, even over the same link.
    if (assets_[id].expired_links > 0) {
      --assets_[id].expired_links;
      res.status = 403;
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                      "<Message>Request has expired</Message><X-Amz-Expires>3600</X-Amz-Expires></Error>",
                      "application/xml");
      return;
    }
    // Copied while the lock is held: add_asset may grow the vector once it is released, and a
    // reference into it would then dangle.
    const Asset asset = assets_[id];
    lock.unlock();

    // Shared because the content provider reads from it after this handler has returned; the copy
    // captured by send keeps the file open until then.
    auto source = std::make_shared<Source>();
    if (asset.file) {
      source->fd = ::open(asset.file->c_str(), O_RDONLY | O_CLOEXEC);
      if (source->fd < 0) {
        res.status = 500;
        return;
      }
      source->size = static_cast<std::uint64_t>(std::filesystem::file_size(*asset.file));
    } else {
      source->body = std::make_shared<const std::string>(asset.body);
      source->size = asset.body.size();
    }
    const std::uint64_t size = source->size;

    // The range is answered here, not by the server library, so every answer above is under the asset's control.
    const std::string range_header = req.get_header_value("Range");
    {
      // Noted for requests that got past the refusals above, with an empty string when no Range
      // was sent. This list can therefore be shorter than storage_requests_.
      std::lock_guard again(mutex_);
      storage_ranges_.push_back(range_header);
    }
    // Without this the server library would apply the client's range again to the part chosen
    // below.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::uint64_t from = 0;
    res.set_header("Content-Disposition", "attachment; filename=asset");
    res.set_header("Accept-Ranges", "bytes");
    if (const auto n = open_range_start(range_header); n && !asset.ignore_range) {
      // Also catches every range on an empty asset, so size is at least 1 from here on and the
      // clamp below has a valid upper bound.
      if (*n >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      // The shift makes the host start somewhere other than asked and say so. For 1000 bytes,
      // "bytes=400-" and a shift of -100, sending starts at 300 under "bytes 300-999/1000".
      // announce_size replaces only the total in that header, not what is sent.
      const auto shifted = static_cast<std::int64_t>(*n) + asset.range_shift;
      from = static_cast<std::uint64_t>(std::clamp<std::int64_t>(shifted, 0, static_cast<std::int64_t>(size) - 1));
      res.status = 206;
      if (!asset.omit_content_range)
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                            std::to_string(asset.announce_size.value_or(size)));
    } else if (asset.partial_unasked && asset.range_shift > 0 && static_cast<std::uint64_t>(asset.range_shift) < size) {
      // Reached when there is no usable range or the asset ignores it: 1000 bytes with a shift of
      // 100 give a 206 for 100-999 that nobody asked for. A shift of zero, below zero or past the
      // end gives the whole body with a 200.
      from = static_cast<std::uint64_t>(asset.range_shift);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }

    // What remains from the chosen start. The wait that follows sleeps in 5 ms steps so that
    // stop() can end a long delay early.
    const std::uint64_t length = size - from;
    for (const auto until = std::chrono::steady_clock::now() + asset.delay;
         !stopping_.load() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both limits count from the first byte of this answer, not of the asset: starting at 400 with
    // a cut after 100, the last byte sent is number 499. SIZE_MAX means no limit.
    const std::size_t cut = asset.cut_after.value_or(SIZE_MAX);
    const std::size_t stall = asset.stall_after.value_or(SIZE_MAX);
    const auto drip = asset.drip;
    // At least 1, since a slice of zero bytes would read nothing and send would take that for the
    // end.
    const std::size_t drip_bytes = std::max<std::size_t>(asset.drip_bytes, 1);
    const std::string content_type =
        asset.content_type.empty() ? "application/octet-stream" : asset.content_type;
    // Writes the answer's bytes from `offset` on; false ends the connection.
    auto send = [this, source, from, length, cut, stall, drip, drip_bytes](std::uint64_t offset, std::size_t want,
                                                                         httplib::DataSink& sink) {
      // Tested before the stall, so the cut wins when both are set to the same offset.
      if (offset >= cut) return false;
      if (offset >= stall) {
        // Holds the connection open without data for up to 30 seconds (3000 waits of 10 ms) or
        // until stop(), then drops it.
        for (int i = 0; i < 3000 && !stopping_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, length - offset));
      // Ends the piece exactly at the next limit. With 1000 bytes to send and a cut at 300, the
      // first piece is 300 bytes and the next call at offset 300 returns false. The two checks
      // above keep these subtractions from going below zero.
      n = std::min({n, cut - static_cast<std::size_t>(offset), stall - static_cast<std::size_t>(offset),
                    std::size_t{256} * 1024});
      if (drip.count() > 0) n = std::min(n, drip_bytes);
      // Kept per server thread and only ever grown, so pieces do not allocate anew and parallel
      // downloads do not share it.
      thread_local std::vector<char> buffer;
      buffer.resize(std::max<std::size_t>(buffer.size(), n));
      const std::size_t got = source->read(from + offset, n, buffer.data());
      if (got == 0) return false;
      if (!sink.write(buffer.data(), got)) return false;
      if (drip.count() > 0 && !stopping_.load()) std::this_thread::sleep_for(drip);
      return true;
    };
    // Without a Content-Length the client learns the end only from the closing chunk that done()
    // sends. A cut ends the connection before that chunk; in the other branch it leaves fewer
    // bytes than announced.
    if (!asset.content_length) {
      res.set_chunked_content_provider(content_type,
                                       [send, length](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= length) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, 16 * 1024, sink);
                                       });
    } else {
      res.set_content_provider(static_cast<std::size_t>(length), content_type,
                               [send](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                 return send(offset, want, sink);
                               });
    }
  });

  // Started last, when every route is in place. Once the constructor returns, all three ports are
  // bound and the URLs can be used.
  start(*download_);
  start(*storage_);
  start(*api_);
}

void FakeReleaseHost::start(Server& s) {
  // One request per connection: an idle pooled connection would hold the server's shutdown for the whole
  // keep-alive time.
  s.http->set_keep_alive_max_count(1);
  // The system picks a free port, so several hosts can run side by side. Binding apart from the
  // loop makes the port known before the loop starts.
  s.port = s.http->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind a loopback port");
  s.loop.start(*s.http);
}

// Stops the loops before any member goes away, since the handlers use them through this. Defined
// here because Server is a complete type only in this source.
FakeReleaseHost::~FakeReleaseHost() { stop(); }

void FakeReleaseHost::stop() {
  // Set before the loops are stopped, so handlers in a delay, stall or drip return soon and do not
  // hold up the shutdown.
  stopping_ = true;
  for (Server* s : {download_.get(), storage_.get(), api_.get()})
    if (s) s->loop.stop();
}

// Takes no lock, as do the two functions below, because handlers call them with mutex_ held. The
// ports do not change after construction.
std::string FakeReleaseHost::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(download_->port);
}

std::string FakeReleaseHost::storage_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(storage_->port);
}

std::string FakeReleaseHost::api_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(api_->port);
}

// Takes no lock itself: add_release and release_json reach it with mutex_ held. The digest is kept
// by asset index, so a file that changes after its first hashing is still listed with the old
// digest.
std::string FakeReleaseHost::asset_sha256(const std::string& path) const {
  const auto it = asset_ids_.find(path);
  if (it == asset_ids_.end()) throw std::logic_error("release asset not added: " + path);
  // Taken once per asset, as a real listing serves a stored digest: hashing a large file on every listing
  // request would bill the host's work to the client's install.
  auto& known = digests_[it->second];
  if (known.empty()) {
    const Asset& asset = assets_[it->second];
    known = asset.file ? sha256_hex(nullptr, &*asset.file) : sha256_hex(&asset.body, nullptr);
  }
  return known;
}

// Called with mutex_ held. Every path was checked by add_release, so the lookup with at() finds
// it. A path added again since then is listed with its newest asset.
std::string FakeReleaseHost::release_json(const Release& release) const {
  nlohmann::json assets = nlohmann::json::array();
  std::size_t n = 0;
  for (const auto& entry : release.assets) {
    const Asset& asset = assets_[asset_ids_.at(entry.path)];
    const std::uint64_t size =
        asset.file ? static_cast<std::uint64_t>(std::filesystem::file_size(*asset.file)) : asset.body.size();
    nlohmann::json a{{"url", api_url() + "/repos/" + release.repository + "/releases/assets/" + std::to_string(++n)},
                     {"id", n},
                     {"label", ""},
                     {"state", "uploaded"},
                     {"content_type", "application/gzip"},
                     {"size", size},
                     {"download_count", 42},
                     {"browser_download_url", base_url() + entry.path}};
    // An entry without a name is listed with an explicit null; the key is not left out.
    a["name"] = entry.name ? nlohmann::json(*entry.name) : nlohmann::json(nullptr);
    const std::string right = asset_sha256(entry.path);
    switch (entry.digest) {
      case Digest::right: a["digest"] = "sha256:" + right; break;
      case Digest::wrong: {
        std::string flipped = right;
        // Changing the first digit to 1 if it was 0, and to 0 otherwise, gives a digest that is
        // well formed but differs from the right one for any input.
        flipped[0] = flipped[0] == '0' ? '1' : '0';
        a["digest"] = "sha256:" + flipped;
        break;
      }
      case Digest::null: a["digest"] = nullptr; break;
      case Digest::absent: break;
      // Keeps 40 of the 64 digits, so the prefix is right but the length is not that of a SHA-256.
      case Digest::malformed: a["digest"] = "sha256:" + right.substr(0, 40); break;
    }
    assets.push_back(std::move(a));
  }
  return nlohmann::json{{"url", api_url() + "/repos/" + release.repository + "/releases/1"},
                        {"html_url", base_url() + "/" + release.repository + "/releases/tag/" + release.tag},
                        {"id", 1},
                        {"tag_name", release.tag},
                        {"name", release.tag},
                        {"draft", false},
                        {"prerelease", release.prerelease},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"published_at", nullptr},
                        {"body", "Release " + release.tag},
                        {"assets", std::move(assets)}}
      .dump();
}

void FakeReleaseHost::add_release(const std::string& repository, const std::string& tag,
                                  std::vector<ReleaseAsset> assets, bool prerelease) {
  std::lock_guard lock(mutex_);
  // Hashes every asset up front and throws for an unknown path before the release is stored.
  // Listing requests then find the digests ready.
  for (const auto& a : assets) (void)asset_sha256(a.path);
  // A repository gets its id, its position in this list, with its first release. Entries are
  // replaced but not removed, so ids stay stable.
  if (std::find(repository_ids_.begin(), repository_ids_.end(), repository) == repository_ids_.end())
    repository_ids_.push_back(repository);
  releases_.push_back(Release{repository, tag, std::move(assets), prerelease});
}

// The repository keeps its id and its releases under the new name, while API requests for the old
// one get a redirect. Asset paths are left as they were, so download links go on working.
void FakeReleaseHost::rename_repository(const std::string& old_name, const std::string& new_name) {
  std::lock_guard lock(mutex_);
  renamed_[old_name] = new_name;
  std::replace(repository_ids_.begin(), repository_ids_.end(), old_name, new_name);
  for (auto& r : releases_)
    if (r.repository == old_name) r.repository = new_name;
}

// Leaves the used count alone: after 5 counted requests, a limit of 5 refuses the next one. A
// limit of 0 refuses from the start.
void FakeReleaseHost::set_rate_limit(int limit, int status, std::int64_t reset_at) {
  std::lock_guard lock(mutex_);
  rate_limit_ = limit;
  rate_limit_status_ = status;
  rate_limit_reset_ = reset_at;
}

// Clears only the count; the limit, its status and the announced reset time stay.
void FakeReleaseHost::reset_rate_limit() {
  std::lock_guard lock(mutex_);
  api_used_ = 0;
}

// Returns a copy, like the other list getters, so a test can inspect it while the servers go on
// adding entries.
std::vector<std::string> FakeReleaseHost::api_requests() const {
  std::lock_guard lock(mutex_);
  return api_requests_;
}

// Filled together with api_requests_ and api_user_agents_, so the same index in the three lists
// belongs to the same request.
std::vector<std::string> FakeReleaseHost::api_accepts() const {
  std::lock_guard lock(mutex_);
  return api_accepts_;
}

std::vector<std::string> FakeReleaseHost::api_user_agents() const {
  std::lock_guard lock(mutex_);
  return api_user_agents_;
}

// The file exists only when the host was made with TLS.
std::filesystem::path FakeReleaseHost::ca_file() const { return dir_.path() / "release-host.pem"; }

// Adding a path again appends a new asset and points the path at it. The old one keeps its index,
// so storage links already handed out still serve the old bytes.
void FakeReleaseHost::add_asset(const std::string& path, Asset asset) {
  std::lock_guard lock(mutex_);
  asset_ids_[path] = assets_.size();
  assets_.push_back(std::move(asset));
}

void FakeReleaseHost::set_redirect(const std::string& path, std::string location, int status) {
  std::lock_guard lock(mutex_);
  redirects_[path] = {status, std::move(location)};
}

// Takes precedence over a redirect or an asset at the same path. The body is sent as
// application/json whatever the status.
void FakeReleaseHost::set_answer(const std::string& path, int status, std::string json_body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mutex_);
  answers_[path] = {status, std::move(json_body), std::move(headers)};
}

std::vector<std::string> FakeReleaseHost::storage_ranges() const {
  std::lock_guard lock(mutex_);
  return storage_ranges_;
}

std::vector<std::string> FakeReleaseHost::download_requests() const {
  std::lock_guard lock(mutex_);
  return download_requests_;
}

std::vector<std::string> FakeReleaseHost::storage_requests() const {
  std::lock_guard lock(mutex_);
  return storage_requests_;
}

// Download and storage requests share this list in order of arrival; API requests have their own.
std::vector<std::string> FakeReleaseHost::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

// Counts requests the storage server turned away for carrying Authorization; download_credentials
// counts those the download server saw and still answered.
int FakeReleaseHost::refused_credentials() const {
  std::lock_guard lock(mutex_);
  return refused_credentials_;
}

int FakeReleaseHost::download_credentials() const {
  std::lock_guard lock(mutex_);
  return download_credentials_;
}

}  // namespace quorva::testing
