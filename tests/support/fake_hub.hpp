#pragma once
// A stand-in for the Hugging Face hub: three loopback servers started by each test (free ports): the hub's
// web host (which also answers its API), its avatar CDN, and a foreign host that hostile avatar addresses
// point at and that must never be reached. Every request to any of them is recorded.
//
// Hub:  GET /api/models               a JSON array of hits ("id", sometimes "modelId", optional keys left
//                                     out, unknown keys), filtered by "search", cut at "limit", a Link header
//                                     when more would follow
//       GET /api/models/{repo}/tree/main
//       GET /{repo}/raw/main/README.md  200 text, 404 EntryNotFound, 401/403 gated
//       GET /api/quicksearch?q=…        "orgs" and "users" with their "avatarUrl"
//       pictures added with add_picture
// Any path can be given a trouble (429 with RateLimit headers, 500, a body over 1 MiB, a cut body).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/endpoints.hpp"

namespace quorva::testing {

class FakeHub {
 public:
  enum class Host { hub, cdn, foreign };
  enum class Trouble { rate_limited, server_error, oversized, cut_body };

  struct Request {
    Host host;
    std::string path;
    std::string target;  // path and query exactly as sent
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;
  };

  static constexpr const char* kRepo = "bartowski/Qwen2.5-7B-Instruct-GGUF";

  FakeHub();
  ~FakeHub();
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
  // The README answer of a repository; a status other than 200 comes with the hub's error headers.
  void set_readme(const std::string& repo, int status, std::string body);
  // The quick-search answer for the exact query text.
  void set_quicksearch(const std::string& q, nlohmann::json answer);
  // A picture at `path` of one server; an empty content type sends none.
  void add_picture(Host host, const std::string& path, std::string bytes, const std::string& content_type);
  void trouble(Host host, const std::string& path, Trouble trouble);

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(Host host) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::testing
