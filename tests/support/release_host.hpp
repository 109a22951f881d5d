#pragma once
// A loopback stand-in for a code-hosting service's release downloads: the download host answers each asset
// path with a 302 (empty body) to a second, "storage" host, which serves the bytes under a signed query as
// the real storage host does (octet-stream, Content-Length, Content-Disposition) and refuses a request that
// carries credentials. Both hosts can speak TLS with a certificate made for 127.0.0.1 on the spot.
//
// The storage host answers "Range: bytes=N-" as a file server does: 206 with "bytes N-(L-1)/L", or 416 with
// "bytes */L" when N is at or past the end. Per asset it can misbehave the ways real servers and CDNs do:
// ignore the range, shift or leave out Content-Range, leave out Content-Length, cut the connection, drip the
// body slowly or stall in the middle of it. The download host can also answer any status with a JSON body and
// redirect with 302 or 307 to anywhere (chains, plain http, file://).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // Serve this file's bytes instead of `body` (bodies too large to hold in memory).
    std::optional<std::filesystem::path> file;
    bool ignore_range = false;        // answer 200 with the whole body whatever Range says
    std::int64_t range_shift = 0;     // a 206 whose Content-Range (and body) start this far from N
    bool omit_content_range = false;  // a 206 without Content-Range
    // The complete length a 206's Content-Range names, when not the real one.
    std::optional<std::uint64_t> announce_size;
    // After this many body bytes, send nothing more and hold the connection open.
    std::optional<std::size_t> stall_after;
    // Send the body in pieces of `drip_bytes` with this pause after each.
    std::chrono::milliseconds drip{0};
    std::size_t drip_bytes = 1024;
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
  // GET <path> on the download host answers `status` (302, 307, ...) to `location` instead.
  void set_redirect(const std::string& path, std::string location, int status = 302);
  // GET <path> on the download host answers `status` with this JSON body.
  void set_answer(const std::string& path, int status, std::string json_body);

  std::vector<std::string> download_requests() const;  // request paths, in order
  std::vector<std::string> storage_requests() const;
  std::vector<std::string> storage_ranges() const;  // the Range header of each storage request ("" when none)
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
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> storage_ranges_;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> download_requests_;
  std::vector<std::string> storage_requests_;
  std::vector<std::string> user_agents_;
  int refused_credentials_ = 0;
  int download_credentials_ = 0;
};

}  // namespace quorva::testing
