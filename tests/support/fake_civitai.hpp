#pragma once
// A stand-in for the Civitai catalog's REST API on 127.0.0.1 (a free port, started by each test), serving
// answers shaped as the real ones are, variance included: no "primary" on non-primary files, a null
// creator image, missing digest keys, fractional sizes, numeric image content levels, "meta" null or with
// older keys, archived versions without files, unknown keys.
//
//   GET /api/v1/models/{id}                       a model with its versions
//   GET /api/v1/models                            the listing ("items"), filtered by types and baseModels
//   GET /api/v1/model-versions/{id}               one version with "modelId" and "model"
//   GET /api/v1/model-versions/by-hash/{hash}     the version holding a file of that digest (any case)
//   POST /multi-search                            the search index: Bearer key checked (401/403 with the
//                                                 index's error bodies), sort attributes checked (400
//                                                 "invalid_search_sort"), type filter and limit honoured;
//                                                 hits as the index sends them ("nsfwLevel" flag arrays,
//                                                 bare image ids, no "coverImage")
//
// An unknown id answers 404 {"error":"No model with id …"}, an id outside 1..2147483647 400. Any path can
// be given a trouble instead (a status, a body at or over 4 MiB, a cut body, bad JSON, a slow answer).
// Every request is recorded.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "civitai/endpoints.hpp"

namespace quorva::testing {

class FakeCivitai {
 public:
  enum class Trouble {
    unauthorized,        // 401 {"error":"Unauthorized"}
    forbidden,           // 403 {"error":"Early Access",...}
    rate_limited,        // 429, a plain-text body, no Retry-After
    rate_limited_wait,   // 429 with "Retry-After: 30", as an edge rate limiter may send
    server_error,        // 500 {"error":...}
    gone,                // 410
    no_content,          // 204, no body
    body_at_cap,         // 200, a JSON version answer of exactly 4,194,304 bytes, with its length
    body_over_cap,       // the same with one byte more
    body_over_cap_chunked,  // one byte more again, chunked without a length
    cut_body,            // a length of 1000, 300 bytes sent, then the connection closed
    malformed_json,      // 200, JSON that ends too early
    trailing_garbage,    // 200, a valid version followed by more text
    slow,                // the normal answer after slow_delay()
  };

  struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;
    std::string body;
  };

  // Fixture ids.
  static constexpr std::uint64_t kCheckpointModel = 827184;
  static constexpr std::uint64_t kCheckpointVersion = 2514310;  // ten images, two files
  static constexpr std::uint64_t kArchivedVersion = 2300001;    // "files": [] and "images": []
  static constexpr std::uint64_t kLoraModel = 4201;
  static constexpr std::uint64_t kLoraVersion = 5001;           // null lists, older "meta" keys, a video
  // The SHA-256 of the checkpoint's primary file, as the catalog writes it (upper case).
  static constexpr const char* kPrimarySha256 = "A5F58EB1C3A0B1C2D3E4F5061728394A5B6C7D8E9F00112233445566778899AA";

  FakeCivitai();
  ~FakeCivitai();
  FakeCivitai(const FakeCivitai&) = delete;
  FakeCivitai& operator=(const FakeCivitai&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The search key the index accepts (a dummy).
  static constexpr const char* kSearchKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // The catalog record aimed here: loopback http allowed, REST base and search index at this server, the
  // dummy search key, short time-outs (connect 2 s, totals 5 s).
  civitai::Endpoints endpoints() const;

  // From now on the exact `path` ("/api/v1/model-versions/7") answers with `trouble`.
  void trouble(const std::string& path, Trouble trouble);
  void clear_troubles();
  void set_slow_delay(std::chrono::milliseconds delay);

  std::vector<Request> requests() const;

  // Before the first request: serves `model` (a model answer with "modelVersions") as the fixtures are
  // served, by id, each version by id and by its files' digests.
  void add_model(const nlohmann::json& model);
  // Before the first request: serves `version` exactly as given (no "modelId" or "model" added) by its id
  // and under the digest `sha256`.
  void add_version(const nlohmann::json& version, const std::string& sha256);

  // Every fixture answer the server holds, by path (for reading them all).
  std::vector<std::string> fixture_paths() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorva::testing
