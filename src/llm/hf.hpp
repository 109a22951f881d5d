#pragma once
// The model hub: repository id and file path checks, percent-encoding, the download address of a hub file,
// and the hub client (search, trending, a repository's GGUF files, its README, an owner's avatar). Every
// request has a client of its own with the operation's time-outs and body cap, the program's user agent and
// no proxy; failures come back as one HfError, with the cause the hub's answer gave when it gave one (a gated
// repository, a rate limit and its wait, a missing repository, a failing server, no connection).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/endpoints.hpp"
#include "runtime/http/cause.hpp"
#include "runtime/http/options.hpp"
#include "storage/json.hpp"

namespace quorva::llm::hf {

// The hub's web host over HTTPS, where repository files are downloaded from.
inline constexpr std::string_view kHubWebBase = "https://huggingface.co";

// "owner/name": 1 to 256 bytes, exactly one "/", each part 1 to 96 bytes of ASCII letters, digits, "-",
// "." and "_", and neither part "." or "..".
bool is_valid_repo_id(std::string_view repo_id);

// base + "/" + repo + "/resolve/main/" + file + "?download=true", each "/"-separated segment of the
// repository and the file percent-encoded, so no text of a reference can change the address's shape.
// `base` is the hub's web base without a trailing "/".
std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view file);

// 1 to 512 bytes, not starting with "/", ending in ".gguf" (any case), no ".." anywhere, no control
// character or backslash, and every "/"-separated part 1 to 192 bytes of ASCII letters, digits, "-", "."
// and "_".
bool is_valid_file_path(std::string_view path);

// The hub's error codes, in this order (0, 1, 2).
enum class HfError : std::uint8_t {
  Network,       // no client, no connection, a time-out or a broken body
  BadResponse,   // a status outside 2xx, a body over the cap, JSON that does not read, the item not found
  InvalidInput,  // the caller's argument failed the operation's own check
};

// A failed hub operation: its code, and why the hub gave nothing usable when that is known. Compares equal to
// its code.
struct HfFailure {
  HfError code = HfError::Network;
  std::optional<runtime::http::Cause> cause;

  friend bool operator==(const HfFailure&, const HfFailure&) = default;
  friend bool operator==(const HfFailure& f, HfError code) { return f.code == code; }
};

enum class HfSort : std::uint8_t { Downloads, Likes, LastModified, Trending };

// "downloads", "likes", "lastModified", "trendingScore".
std::string_view sort_key(HfSort sort);
// The window's texts: "downloads", "likes", "last_modified", "trending" (exact).
std::optional<HfSort> sort_from_window(std::string_view text);

struct HfModelHit {
  std::string id;
  // The hub's "modelId" when it sends one, else its "id".
  std::string model_id;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;
  std::vector<std::string> tags;
  std::optional<std::string> last_modified;  // "lastModified" on both sides

  static storage::json::Result<HfModelHit> read(const storage::json::Reader& rd, const storage::json::Node& node);
  void write(storage::json::Writer& w) const;
  friend bool operator==(const HfModelHit&, const HfModelHit&) = default;
};

struct HfFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> lfs_oid_sha256;
  void write(storage::json::Writer& w) const;
  friend bool operator==(const HfFile&, const HfFile&) = default;
};

struct RawLfs {
  std::optional<std::string> oid;
  std::uint64_t size = 0;
  static storage::json::Result<RawLfs> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// One element of a repository tree answer.
struct RawEntry {
  std::string type;
  std::string path;
  std::uint64_t size = 0;
  std::optional<RawLfs> lfs;
  static storage::json::Result<RawEntry> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The repository information answer: its files by name.
struct HfRepoInfo {
  struct Sibling {
    std::string rfilename;
    // Sent when the lookup asks for blob details ("blobs=true").
    std::optional<std::uint64_t> size;
    static storage::json::Result<Sibling> read(const storage::json::Reader& rd, const storage::json::Node& node);
  };
  std::vector<Sibling> siblings;
  static storage::json::Result<HfRepoInfo> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The GGUF files of a tree answer, in its order (type "file", path ending in ".gguf" in any case).
std::vector<HfFile> gguf_files(std::vector<RawEntry> entries);

// GET `url` with a body cap; a status outside 2xx is BadResponse, with the cause its status and the hub's
// error code give (401/403 "GatedRepo": needs_approval; "RepoNotFound", "EntryNotFound", 404: not_found; 429:
// rate_limited with its Retry-After, else its RateLimit reset; 5xx: server_error). A transport failure is
// Network, offline.
boost::asio::awaitable<std::expected<std::string, HfFailure>> fetch_capped_json(runtime::http::Options client,
                                                                             std::string url,
                                                                             std::uint64_t cap = 1 << 20,
                                                                             std::stop_token stop = {});

// GGUF models matching the query (trimmed: 1 to 128 bytes, no control character), the limit clamped to 1..50.
boost::asio::awaitable<std::expected<std::vector<HfModelHit>, HfFailure>> search_sorted(
    std::string query, std::uint32_t limit, HfSort sort, Endpoints endpoints = {}, std::stop_token stop = {});

// GGUF models without a query, the limit clamped to 1..20.
boost::asio::awaitable<std::expected<std::vector<HfModelHit>, HfFailure>> trending(
    std::uint32_t limit, HfSort sort, Endpoints endpoints = {}, std::stop_token stop = {});

// The GGUF files at the top of the repository's main branch.
boost::asio::awaitable<std::expected<std::vector<HfFile>, HfFailure>> list_files(std::string repo,
                                                                              Endpoints endpoints = {},
                                                                              std::stop_token stop = {});

inline constexpr std::size_t kReadmeKeptBytes = 204'800;
// The README's first 204,800 bytes as text (invalid UTF-8 replaced); none when the repository has none (404).
boost::asio::awaitable<std::expected<std::optional<std::string>, HfFailure>> readme(std::string repo,
                                                                                 Endpoints endpoints = {},
                                                                                 std::stop_token stop = {});

inline constexpr std::size_t kAvatarMaxBytes = 524'288;
// An owner's avatar as a "data:<type>;base64,..." URI. The picture is fetched only from the hub's web origin
// or its avatar CDN, exactly (scheme, host and port; no user info), and no redirect is followed.
boost::asio::awaitable<std::expected<std::string, HfFailure>> org_avatar(std::string slug, Endpoints endpoints = {},
                                                                      std::stop_token stop = {});

}  // namespace quorva::llm::hf
