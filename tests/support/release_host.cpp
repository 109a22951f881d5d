#include "support/release_host.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorva::testing {

struct FakeReleaseHost::Server {
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  std::thread thread;
};

namespace {

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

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
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 24 * 3600);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(id.cert, name);
  add_extension(id.cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(id.cert, NID_subject_key_identifier, "hash");
  add_extension(id.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing");

  FILE* f = std::fopen(pem_path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("certificate file");
  PEM_write_X509(f, id.cert);
  std::fclose(f);
}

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

}  // namespace

FakeReleaseHost::FakeReleaseHost() : FakeReleaseHost(Options{}) {}

FakeReleaseHost::FakeReleaseHost(Options options)
    : options_(options),
      download_(std::make_unique<Server>()),
      storage_(std::make_unique<Server>()),
      signature_(random_token()) {
  if (options_.tls) {
    TlsIdentity id;
    make_identity(id, ca_file());
    download_->http = std::make_unique<httplib::SSLServer>(id.cert, id.key);
    storage_->http = std::make_unique<httplib::SSLServer>(id.cert, id.key);
  } else {
    download_->http = std::make_unique<httplib::Server>();
    storage_->http = std::make_unique<httplib::Server>();
  }

  download_->http->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    download_requests_.push_back(req.path);
    user_agents_.push_back(req.get_header_value("User-Agent"));
    if (req.has_header("Authorization")) ++download_credentials_;
    if (auto r = redirects_.find(req.path); r != redirects_.end()) {
      res.set_redirect(r->second, 302);
      return;
    }
    auto it = asset_ids_.find(req.path);
    if (it == asset_ids_.end()) {
      res.status = 404;
      res.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    res.set_redirect(storage_url() + "/storage/" + std::to_string(it->second) + "?sp=r&se=2099-01-01&sig=" +
                         signature_,
                     302);
  });

  storage_->http->Get(R"(/storage/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    storage_requests_.push_back(req.path);
    user_agents_.push_back(req.get_header_value("User-Agent"));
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
    const Asset asset = assets_[id];
    lock.unlock();

    res.set_header("Content-Disposition", "attachment; filename=asset");
    res.set_header("Accept-Ranges", "bytes");
    auto body = std::make_shared<std::string>(asset.body);
    if (asset.cut_after) {
      const std::size_t cut = *asset.cut_after;
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 sink.write(body->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
    } else if (!asset.content_length) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         sink.write(body->data() + offset,
                                                    std::min<std::size_t>(16 * 1024, body->size() - offset));
                                         return true;
                                       });
    } else {
      res.set_content(*body, "application/octet-stream");
    }
  });

  start(*download_);
  start(*storage_);
}

void FakeReleaseHost::start(Server& s) {
  s.port = s.http->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The socket already listens, so requests made before the loop below runs wait in the backlog.
  s.thread = std::thread([&s] { s.http->listen_after_bind(); });
}

FakeReleaseHost::~FakeReleaseHost() {
  for (Server* s : {download_.get(), storage_.get()}) {
    s->http->stop();
    if (s->thread.joinable()) s->thread.join();
  }
}

std::string FakeReleaseHost::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(download_->port);
}

std::string FakeReleaseHost::storage_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(storage_->port);
}

std::filesystem::path FakeReleaseHost::ca_file() const { return dir_.path() / "release-host.pem"; }

void FakeReleaseHost::add_asset(const std::string& path, Asset asset) {
  std::lock_guard lock(mutex_);
  asset_ids_[path] = assets_.size();
  assets_.push_back(std::move(asset));
}

void FakeReleaseHost::set_redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = std::move(location);
}

std::vector<std::string> FakeReleaseHost::download_requests() const {
  std::lock_guard lock(mutex_);
  return download_requests_;
}

std::vector<std::string> FakeReleaseHost::storage_requests() const {
  std::lock_guard lock(mutex_);
  return storage_requests_;
}

std::vector<std::string> FakeReleaseHost::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

int FakeReleaseHost::refused_credentials() const {
  std::lock_guard lock(mutex_);
  return refused_credentials_;
}

int FakeReleaseHost::download_credentials() const {
  std::lock_guard lock(mutex_);
  return download_credentials_;
}

}  // namespace quorva::testing
