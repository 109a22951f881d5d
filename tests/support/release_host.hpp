#pragma once
// A loopback stand-in for a code-hosting service's release downloads: the download host answers each asset
// path with a 302 (empty body) to a second, "storage" host, which serves the bytes under a signed query as
// the real storage host does (octet-stream, Content-Length, Content-Disposition) and refuses a request that
// carries credentials. Both hosts can speak TLS with a certificate made for 127.0.0.1 on the spot.
//
// The storage host answers "Range: bytes=N-" as a file server does: 206 with "bytes N-(L-1)/L", or 416 with
// "bytes */L" when N is at or past the end. Per asset it can misbehave the ways real servers and CDNs do:
// ignore the range, shift or leave out Content-Range (even answer a part unasked), leave out Content-Length,
// cut the connection, drip the body slowly or stall in the middle of it. The download host can also answer any status with a JSON body and
// redirect with 302 or 307 to anywhere (chains, plain http, file://).
//
// A third host speaks the release API: "/repos/<owner>/<name>/releases/tags/<tag>" and ".../releases/latest"
// answer the releases made with add_release, their assets pointing at the download host, each asset's digest
// right, wrong, null, absent or malformed. Like the real API it refuses a request without a User-Agent (403),
// answers 404 JSON for an unknown repository or tag, counts requests against an hourly budget (the
// "x-ratelimit-*" fields on every answer, then 403 or 429 with "x-ratelimit-remaining: 0"), and answers 301
// to "/repositories/<id>/..." for a repository's old name.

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
    // A request without Range answered 206 with a Content-Range starting at `range_shift`, as a broken cache
    // answers from a stored part.
    bool partial_unasked = false;
    // The complete length a 206's Content-Range names, when not the real one.
    std::optional<std::uint64_t> announce_size;
    // After this many body bytes, send nothing more and hold the connection open.
    std::optional<std::size_t> stall_after;
    // Send the body in pieces of `drip_bytes` with this pause after each.
    std::chrono::milliseconds drip{0};
    std::size_t drip_bytes = 1024;
    // The answer waits this long before it starts (to hold two downloads side by side).
    std::chrono::milliseconds delay{0};
    // The storage host refuses this many requests for the asset first (each a link handed out just before)
    // as it refuses a signed link past its expiry: 403, an XML "AccessDenied" body "Request has expired".
    int expired_links = 0;
    // The answer's Content-Type; empty: "application/octet-stream", as storage sends a file. A sign-in page
    // or a captive portal answers "text/html; charset=utf-8" (or, badly configured, no HTML type at all).
    std::string content_type;
  };

  FakeReleaseHost();
  explicit FakeReleaseHost(Options options);
  ~FakeReleaseHost();
  // Ends its servers; safe at any moment and more than once (the destructor stops them too).
  void stop();
  FakeReleaseHost(const FakeReleaseHost&) = delete;
  FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

  // "http(s)://127.0.0.1:<port>" of the download host and of the storage host.
  std::string base_url() const;
  std::string storage_url() const;
  // The certificate both hosts present, as a PEM file (TLS only).
  std::filesystem::path ca_file() const;

  // "http(s)://127.0.0.1:<port>" of the release API host.
  std::string api_url() const;

  // GET <path> on the download host leads to `asset`.
  void add_asset(const std::string& path, Asset asset);
  // GET <path> on the download host answers `status` (302, 307, ...) to `location` instead.
  void set_redirect(const std::string& path, std::string location, int status = 302);
  // GET <path> on the download host answers `status` with this JSON body (and these headers: a 429's
  // Retry-After, say).
  void set_answer(const std::string& path, int status, std::string json_body,
                  std::vector<std::pair<std::string, std::string>> headers = {});

  enum class Digest : std::uint8_t { right, wrong, null, absent, malformed };
  struct ReleaseAsset {
    std::optional<std::string> name;  // none: "name": null
    std::string path;                 // a path given to add_asset: the download address and the bytes
    Digest digest = Digest::right;
  };
  // "<owner>/<name>" gets the release `tag`. The newest release that is not a pre-release is "latest".
  void add_release(const std::string& repository, const std::string& tag, std::vector<ReleaseAsset> assets,
                   bool prerelease = false);
  // The repository moves to `new_name`; requests naming the old one answer 301 to its id's address.
  void rename_repository(const std::string& old_name, const std::string& new_name);
  // The API's budget per client: after `limit` answers, every request answers `status` (403 or 429) with
  // "x-ratelimit-remaining: 0" and "x-ratelimit-reset" `reset_at` (seconds since the epoch). Default: 60
  // requests, 403, an hour from the host's start.
  void set_rate_limit(int limit, int status, std::int64_t reset_at);
  // Starts a fresh budget.
  void reset_rate_limit();

  std::vector<std::string> api_requests() const;  // request paths, in order
  std::vector<std::string> api_accepts() const;   // the Accept header of each ("" when none)
  std::vector<std::string> api_user_agents() const;

  std::vector<std::string> download_requests() const;  // request paths, in order
  std::vector<std::string> storage_requests() const;
  std::vector<std::string> storage_ranges() const;  // the Range header of each storage request ("" when none)
  std::vector<std::string> user_agents() const;  // of every request to either host
  int refused_credentials() const;               // storage requests refused for an Authorization header
  int download_credentials() const;              // download-host requests that carried one

 private:
  struct Server;
  void start(Server& s);
  struct Release {
    std::string repository;
    std::string tag;
    std::vector<ReleaseAsset> assets;
    bool prerelease = false;
  };
  std::string release_json(const Release& release) const;  // mutex_ held
  std::string asset_sha256(const std::string& path) const;  // mutex_ held; throws for an unknown path

  Options options_;
  TempDir dir_;
  std::unique_ptr<Server> download_;
  std::unique_ptr<Server> storage_;
  std::unique_ptr<Server> api_;
  std::string signature_;

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> asset_ids_;
  std::vector<Asset> assets_;
  mutable std::map<std::size_t, std::string> digests_;  // by index into assets_
  std::map<std::string, std::pair<int, std::string>> redirects_;
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Answer> answers_;
  std::vector<std::string> storage_ranges_;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> download_requests_;
  std::vector<std::string> storage_requests_;
  std::vector<std::string> user_agents_;
  std::vector<Release> releases_;
  std::vector<std::string> repository_ids_;          // index: the repository's id; value: its current name
  std::map<std::string, std::string> renamed_;       // old name -> new name
  int rate_limit_ = 60;
  int rate_limit_status_ = 403;
  std::int64_t rate_limit_reset_ = 0;
  int api_used_ = 0;
  std::vector<std::string> api_requests_;
  std::vector<std::string> api_accepts_;
  std::vector<std::string> api_user_agents_;
  int refused_credentials_ = 0;
  int download_credentials_ = 0;
};

}  // namespace quorva::testing
