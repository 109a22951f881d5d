#pragma once
// A loopback stand-in for a code-hosting service's release downloads: the download host answers each asset
// path with a 302 (empty body) to a second, "storage" host, which serves the bytes under a signed query as
// the real storage host does (octet-stream, Content-Length, Content-Disposition) and refuses a request that
// carries credentials. Both hosts can speak TLS with a certificate made for 127.0.0.1 on the spot.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace httplib {
class Server;
}

namespace quorva::testing {

class FakeReleaseHost {
 public:
  struct Options {
    bool tls = false;
  };

  struct Asset {
    std::string body;
    bool content_length = true;            // false: chunked, no Content-Length
    std::optional<std::size_t> cut_after;  // close the connection after this many body bytes
  };

  FakeReleaseHost();
  explicit FakeReleaseHost(Options options);
  ~FakeReleaseHost();
  FakeReleaseHost(const FakeReleaseHost&) = delete;
  FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

  // "http(s)://127.0.0.1:<port>" of the download host and of the storage host.
  std::string base_url() const;
  std::string storage_url() const;
  // The certificate both hosts present, as a PEM file (TLS only).
  std::filesystem::path ca_file() const;

  // GET <path> on the download host leads to `asset`.
  void add_asset(const std::string& path, Asset asset);
  // GET <path> on the download host answers 302 to `location` instead.
  void set_redirect(const std::string& path, std::string location);

  std::vector<std::string> download_requests() const;  // request paths, in order
  std::vector<std::string> storage_requests() const;
  std::vector<std::string> user_agents() const;  // of every request to either host
  int refused_credentials() const;               // storage requests refused for an Authorization header
  int download_credentials() const;              // download-host requests that carried one

 private:
  struct Server;
  void start(Server& s);

  Options options_;
  TempDir dir_;
  std::unique_ptr<Server> download_;
  std::unique_ptr<Server> storage_;
  std::string signature_;

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> asset_ids_;
  std::vector<Asset> assets_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> download_requests_;
  std::vector<std::string> storage_requests_;
  std::vector<std::string> user_agents_;
  int refused_credentials_ = 0;
  int download_credentials_ = 0;
};

}  // namespace quorva::testing
