#pragma once
// Searching the catalog. The query's shape picks one route, with no fallback between them: a model number or
// a pasted model page address is looked up directly; other text goes to the search index; an empty query
// browses the REST listing by kind, base model and sort.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "civitai/asset.hpp"
#include "civitai/client.hpp"
#include "civitai/endpoints.hpp"

namespace quorva::civitai::catalog {

using client::CivitaiError;

inline constexpr std::size_t kMaxQueryBytes = 128;
inline constexpr std::uint32_t kMaxLimit = 50;
inline constexpr std::string_view kIndexName = "models_v9";

// ---- the search index's answer ----

struct MeiliUser {
  std::optional<std::string> username;
  static storage::json::Result<MeiliUser> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct MeiliImage {
  std::optional<std::string> url;  // a full address or a bare image id
  std::optional<std::string> name;
  static storage::json::Result<MeiliImage> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct MeiliMetrics {
  std::uint64_t download_count = 0;
  std::optional<std::uint64_t> thumbs_up_count;
  static storage::json::Result<MeiliMetrics> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct MeiliHit {
  std::uint64_t id = 0;
  std::string name;
  std::string type;
  std::optional<MeiliUser> user;
  std::optional<MeiliMetrics> metrics;
  std::vector<MeiliImage> images;
  std::optional<MeiliImage> cover_image;
  // The index sends the level flags as an array; they are kept as their bitwise OR, the bitmask a REST hit
  // carries. A plain number is taken as it is.
  std::uint32_t nsfw_level = 0;
  static storage::json::Result<MeiliHit> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct MeiliResult {
  std::vector<MeiliHit> hits;
  static storage::json::Result<MeiliResult> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct MeiliEnvelope {
  std::vector<MeiliResult> results;
  static storage::json::Result<MeiliEnvelope> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// ---- the pieces ----

// A model number, or the number after the first "<domain>/models/", "/models/" or "models/" (any letter
// case) of a pasted address; never 0.
std::optional<std::uint64_t> extract_model_id_from_query(std::string_view query,
                                                         std::string_view page_domain = "civitai.com");

// rest_base + "/models?period=AllTime&sort=<name>&limit=<n>" then query, types and base models.
std::string build_models_search_url(std::string_view rest_base, std::string_view query,
                                    std::span<const asset::CivitaiType> types, std::uint32_t limit,
                                    std::span<const std::string> base_models, const std::optional<std::string>& sort);

nlohmann::json build_meilisearch_body(std::string_view query, std::span<const asset::CivitaiType> types,
                                      std::uint32_t limit, const std::optional<std::string>& sort);

// The 450-pixel thumbnail of an address on the image host; none for anything else.
std::optional<std::string> thumbnail_url(const std::optional<std::string>& address, std::string_view image_host_prefix);
// The same for an index image, whose url may also be a bare image id.
std::optional<std::string> meili_thumbnail_url(const MeiliImage& image, const Endpoints& endpoints);

asset::CivitaiSearchHit search_hit_from_raw_model(const asset::RawModelDetails& raw, std::string_view image_host_prefix);
asset::CivitaiSearchHit search_hit_from_raw_hit(const asset::RawSearchHit& raw, std::string_view image_host_prefix);
asset::CivitaiSearchHit search_hit_from_meili(const MeiliHit& hit, const Endpoints& endpoints);

// ---- the operations ----

boost::asio::awaitable<std::expected<std::vector<asset::CivitaiSearchHit>, client::Failure>> search_via_meilisearch(
    runtime::http::Options client, const Endpoints& endpoints, std::string query,
    std::vector<asset::CivitaiType> types, std::uint32_t limit, std::optional<std::string> sort,
    std::stop_token stop = {});

// One search: at most one request, none for a refused query (over 128 bytes or holding a control character
// once trimmed). The limit is clamped to 1..50; the base models serve only the browse route. A failure
// carries the cause the catalog's answer gave, when it gave one.
boost::asio::awaitable<std::expected<std::vector<asset::CivitaiSearchHit>, client::Failure>> search(
    std::string query, std::vector<asset::CivitaiType> types, std::vector<std::string> base_models,
    std::optional<std::string> sort, std::uint32_t limit, Endpoints endpoints = {}, std::stop_token stop = {});

}  // namespace quorva::civitai::catalog
