#pragma once
// A stand-in for the Hugging Face hub: three loopback servers started by each test (free ports): the hub's
// web host (which also answers its API), its avatar CDN, and a foreign host that hostile avatar addresses
// point at and that must never be reached. Every request to any of them is recorded.
//
// Hub:  GET /api/models               a JSON array of hits ("id", sometimes "modelId", optional keys left
//                                     out, unknown keys), filtered by "search", cut at "limit", a Link header
//                                     when more would follow; with "expand" keys, each hit holds only those
//                                     (and "_id", "id")
//       GET /api/models/{repo}/tree/main
//       GET /{repo}/raw/main/README.md  200 text, 404 EntryNotFound, 401/403 gated
// A gated repository (gate) answers its tree, README and file downloads 401 with X-Error-Code GatedRepo, as
// the hub answers a client without an approved account.
//       GET /api/quicksearch?q=…        "orgs" and "users" with their "avatarUrl"
//       pictures added with add_picture
//       GET /api/models/{repo}          the repository answer: its files as "siblings" ("rfilename", and
//                                     "size" when asked with blobs=true), unknown keys; 401 RepoNotFound
//                                     for a repository it does not hold
//       GET /{repo}/resolve/main/{file} 302 to the CDN (a FakeReleaseHost: its download host redirects on to
//                                     storage, which honours Range), with X-Linked-Size and X-Linked-Etag on
//                                     the 302 only; 404 EntryNotFound for a file it does not hold
//                                     (a file given with Asset::expired_links hands out links that storage
//                                     refuses 403 "Request has expired" that many times first)
// Any path can be given a trouble (429 with RateLimit headers, 500, a body over 1 MiB or over 4 MiB, a cut
// body, 401 RepoNotFound or GatedRepo, 404, malformed JSON, an answer held back for slow_delay), or any status
// with header fields of the test's choosing (a 429 with Retry-After, a 503, a 408).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/endpoints.hpp"
#include "support/release_host.hpp"

namespace quorva::testing {

class FakeHub {
 public:
  enum class Host { hub, cdn, foreign };
  enum class Trouble {
    rate_limited,
    server_error,
    oversized,
    cut_body,
    repo_not_found,  // 401 with X-Error-Code RepoNotFound, as the hub answers a missing or private repository
    gated,           // 401 with X-Error-Code GatedRepo
    gated_in_body,   // 403 naming GatedRepo only in its JSON body, no X-Error-Code
    not_found,       // 404 without an error code
    malformed_json,  // 200 with a body that is not JSON
    oversized_4mib,  // 200 with a JSON body just over 4 MiB
    slow,            // the normal answer after slow_delay
  };

  // A file of a repository: its bytes are served through the CDN.
  struct File {
    std::string path;
    std::string bytes;
  };

  struct Request {
    Host host;
    std::string method;  // "GET", "HEAD"
    std::string path;
    std::string target;  // path and query exactly as sent
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;
  };

  static constexpr const char* kRepo = "bartowski/Qwen2.5-7B-Instruct-GGUF";

  FakeHub();
  ~FakeHub();
  // Ends its servers (the CDN's too); safe at any moment and more than once (the destructor stops them too).
  void stop();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:<port>" of each server.
  std::string origin(Host host) const;
  // Hub and CDN origins aimed here, loopback http allowed.
  llm::Endpoints endpoints() const;

  // The answer of /api/models (before the search filter and the limit).
  void set_models(nlohmann::json hits);
  // The tree answer of a repository (any text, sent as JSON).
  void set_tree(const std::string& repo, std::string body);
  // From now on the repository is gated: its tree, README and resolve answers are 401 GatedRepo.
  void gate(const std::string& repo);
  // The README answer of a repository; a status other than 200 comes with the hub's error headers.
  void set_readme(const std::string& repo, int status, std::string body);
  // The quick-search answer for the exact query text.
  void set_quicksearch(const std::string& q, nlohmann::json answer);
  // A picture at `path` of one server; an empty content type sends none.
  void add_picture(Host host, const std::string& path, std::string bytes, const std::string& content_type);
  void trouble(Host host, const std::string& path, Trouble trouble);
  // GET <path> on that server answers `status` with these header fields and a JSON error body.
  void answer(Host host, const std::string& path, int status,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::optional<std::string> json_body = std::nullopt);

  // A repository with these files: listed by /api/models/{repo} and downloadable through resolve/main.
  void add_repo(const std::string& repo, std::vector<File> files);
  // One more file of a repository whose CDN answer misbehaves as `asset` says (its bytes are asset.body).
  void add_file(const std::string& repo, const std::string& path, FakeReleaseHost::Asset asset);
  // "/{repo}/resolve/main/{file}", the path a download asks the hub for.
  static std::string resolve_path(const std::string& repo, const std::string& file);
  // The repository answer leaves out "size" even when blobs=true is asked (size unknown to the client).
  void hide_sizes(const std::string& repo);
  // The repository answer's body as given (a sibling without "rfilename", a repeated key, ...).
  void set_repo_info(const std::string& repo, std::string body);
  // How long a "slow" answer is held back; default 2 s. Answers held already wait for the new delay (0 lets
  // them go at once).
  void set_slow_delay(std::chrono::milliseconds delay);
  // A file at `resolve_path` ("/{owner}/{name}/resolve/main/{file}"), as add_file and set_linked_etag.
  void put(const std::string& resolve_path, FakeReleaseHost::Asset asset, std::optional<std::string> linked_etag);
  // The X-Linked-Etag text the 302 of a repository's file carries in place of its quoted SHA-256; none: no
  // such header.
  void set_linked_etag(const std::string& repo, const std::string& file, std::optional<std::string> etag);
  // The CDN behind resolve/main, for its request log and its asset options.
  FakeReleaseHost& cdn();
  // The files whose bytes the CDN was asked for, by their resolve paths, in order.
  std::vector<std::string> file_requests() const;

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(Host host) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::testing
