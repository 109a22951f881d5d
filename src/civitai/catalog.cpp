/*
 * Turns a search into a list of hits, with failures returned as values. The flow starts in
 * search(), which trims and checks the query, clamps the limit, builds one set of HTTP options and
 * hands them to the route it picked. Index answers are decoded from the outside in by the read
 * functions, envelope to result to hit to image, while REST answers arrive as raw asset types.
 * Both kinds are then reduced to the same CivitaiSearchHit, with thumbnails limited to addresses
 * on the image host. No state is kept between calls.
 */
#include "civitai/catalog.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "civitai/version_select.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "runtime/http/url.hpp"

namespace quorva::civitai::catalog {
namespace {

namespace json = storage::json;
using json::Node;
using json::Reader;

constexpr std::string_view kLogTarget = "quorva_desktop_lib::civitai::catalog";

// The order of the names matters: a visitor is given a field's position in this array, so
// reordering a kFields array means renumbering the branches that test the index.
template <std::size_t N>
json::StructSpec spec_of(std::string_view name, const std::array<std::string_view, N>& fields) {
  return json::StructSpec{name, fields, 0, 0};
}

// The kind is checked first, so a list or a plain value in place of an object gives a type error
// that names the expected struct. On success the caller gets the set of fields that were seen,
// which json::require can then test.
template <class Visit>
json::Result<json::FieldSet> read_object(const Reader& rd, const Node& node, const json::StructSpec& spec,
                                         Visit&& visit) {
  if (node.kind != Node::Kind::object) return std::unexpected(rd.invalid_type(node, "struct " + std::string(spec.name)));
  return json::read_struct(rd, node, spec, std::forward<Visit>(visit));
}

// T must have a static read(Reader, Node), which is run on the items of the list.
template <class T>
json::Result<std::vector<T>> records(const Reader& rd, const Node& n) {
  return rd.list(n, [&rd](const Node& item) { return T::read(rd, item); });
}

// A number, or an array of level flags kept as their bitwise OR.
json::Result<std::uint32_t> level_flags(const Reader& rd, const Node& n) {
  if (n.kind != Node::Kind::array) return rd.integer<std::uint32_t>(n);
  // Starts at 0, so an empty array gives no flags. For [1, 4, 8] the value goes 1, 5, 13; a
  // repeated flag changes nothing, which a sum would get wrong.
  std::uint32_t bits = 0;
  for (const auto& item : n.items) {
    auto flag = rd.integer<std::uint32_t>(item);
    // One unreadable flag fails the whole field, so a partial mask is never returned.
    if (!flag) return std::unexpected(flag.error());
    bits |= *flag;
  }
  return bits;
}

// Whatever is not Lora is sent as "Checkpoint", so a further kind needs its own branch here. The
// REST address and the index filter both use these words.
std::string_view catalog_type_name(asset::CivitaiType type) {
  return type == asset::CivitaiType::Lora ? "LORA" : "Checkpoint";
}

// An empty optional compares unequal to the literals, so a missing sort needs no test of its own
// and ends at the default, as an unknown word does.
std::string_view browse_sort_name(const std::optional<std::string>& sort) {
  if (sort == "likes") return "Most Liked";
  if (sort == "last_modified") return "Newest";
  if (sort == "downloads") return "Most Downloaded";
  return "Highest Rated";
}

// The index cannot sort by "publishedAt" (it is not a sortable attribute there), so the newest models are
// asked for by "createdAt".
std::string_view index_sort_rule(const std::optional<std::string>& sort) {
  // The default here is the download count, not a rating as in browse_sort_name, so an absent sort
  // orders the two routes differently.
  if (sort == "likes") return "metrics.thumbsUpCount:desc";
  if (sort == "last_modified") return "createdAt:desc";
  return "metrics.downloadCount:desc";
}

// Accepts a run of digits only when the whole of it fits 64 bits and is not zero. "00042" gives
// 42, while "0", an empty run and 18446744073709551616, one past the largest value, give nothing.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// A plain range test works for negative char values too, such as the bytes of non-ASCII text,
// which std::isdigit may not be given directly.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would keep matching.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// A limit of 0 becomes 1 and 200 becomes 50.
std::uint32_t clamp_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxLimit); }

// The REST hit rule, shared by a looked-up model and a listing hit.
template <class Raw>
asset::CivitaiSearchHit rest_hit(const Raw& raw, std::string_view image_host_prefix) {
  // Creator and stats may be absent; the matching fields of the hit then keep their initial
  // values.
  asset::CivitaiSearchHit hit;
  hit.id = raw.id;
  hit.name = raw.name;
  hit.type = raw.type;
  hit.nsfw_level = raw.nsfw_level;
  if (raw.creator) hit.creator = raw.creator->username;
  if (raw.stats) {
    hit.downloads = raw.stats->download_count;
    hit.rating = raw.stats->rating;
  }
  // Only the first image of the first version is looked at.
  if (!raw.model_versions.empty() && !raw.model_versions.front().images.empty())
    hit.primary_thumb_url = thumbnail_url(raw.model_versions.front().images.front().url, image_host_prefix);
  return hit;
}

}  // namespace

// ---- readers ----

json::Result<MeiliUser> MeiliUser::read(const Reader& rd, const Node& node) {
  // The field is not required: an object without it still reads as a user, just one with no
  // username.
  static constexpr std::array<std::string_view, 1> kFields{"username"};
  MeiliUser r;
  auto seen = read_object(rd, node, spec_of("MeiliUser", kFields),
                          [&](std::size_t, const Node& v) { return json::assign(r.username, rd.opt_string(v)); });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

json::Result<MeiliImage> MeiliImage::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"url", "name"};
  MeiliImage r;
  auto seen = read_object(rd, node, spec_of("MeiliImage", kFields), [&](std::size_t i, const Node& v) {
    // Position 0 is the url, the other one the name. Both stay optional, and meili_thumbnail_url
    // decides later whether they can be used.
    return json::assign(i == 0 ? r.url : r.name, rd.opt_string(v));
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

json::Result<MeiliMetrics> MeiliMetrics::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 2> kFields{"downloadCount", "thumbsUpCount"};
  MeiliMetrics r;
  auto seen = read_object(rd, node, spec_of("MeiliMetrics", kFields), [&](std::size_t i, const Node& v) {
    // The download count is a plain number, so a null needs a default. The thumbs-up count stays
    // optional instead, which lets search_hit_from_meili tell a missing count from a count of 0.
    if (i == 0)
      return json::assign(r.download_count,
                          client::default_on_null(v, [&](const Node& n) { return rd.integer<std::uint64_t>(n); }));
    return json::assign(r.thumbs_up_count, rd.opt_integer<std::uint64_t>(v));
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

json::Result<MeiliHit> MeiliHit::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 8> kFields{"id",     "name",       "type",     "user",
                                                           "metrics", "images", "coverImage", "nsfwLevel"};
  const auto spec = spec_of("MeiliHit", kFields);
  MeiliHit r;
  auto text = [&](const Node& n) { return rd.string(n); };
  auto seen = read_object(rd, node, spec, [&](std::size_t i, const Node& v) -> std::optional<json::Error> {
    // The case numbers are positions in kFields above. Name, type and images have a default for
    // null; user, metrics and the cover image are optional.
    switch (i) {
      case 0: return json::assign(r.id, rd.integer<std::uint64_t>(v));
      case 1: return json::assign(r.name, client::default_on_null(v, text));
      case 2: return json::assign(r.type, client::default_on_null(v, text));
      case 3: return json::assign(r.user, rd.optional(v, [&](const Node& n) { return MeiliUser::read(rd, n); }));
      case 4: return json::assign(r.metrics, rd.optional(v, [&](const Node& n) { return MeiliMetrics::read(rd, n); }));
      case 5: return json::assign(r.images, client::default_on_null(v, [&](const Node& n) { return records<MeiliImage>(rd, n); }));
      case 6: return json::assign(r.cover_image, rd.optional(v, [&](const Node& n) { return MeiliImage::read(rd, n); }));
      default: return json::assign(r.nsfw_level, level_flags(rd, v));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Only position 0, the id, must be present. A hit lacking any other field is kept, with that
  // field at its initial value.
  if (auto e = json::require(rd, node, spec, *seen, {0})) return std::unexpected(std::move(*e));
  return r;
}

json::Result<MeiliResult> MeiliResult::read(const Reader& rd, const Node& node) {
  // A result without "hits" is read as one with an empty list, not as an error.
  static constexpr std::array<std::string_view, 1> kFields{"hits"};
  MeiliResult r;
  auto seen = read_object(rd, node, spec_of("MeiliResult", kFields),
                          [&](std::size_t, const Node& v) { return json::assign(r.hits, records<MeiliHit>(rd, v)); });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

json::Result<MeiliEnvelope> MeiliEnvelope::read(const Reader& rd, const Node& node) {
  static constexpr std::array<std::string_view, 1> kFields{"results"};
  MeiliEnvelope r;
  // The answer holds a list of results, although build_meilisearch_body asks a single query and
  // search_via_meilisearch uses just the first.
  auto seen = read_object(rd, node, spec_of("MeiliEnvelope", kFields), [&](std::size_t, const Node& v) {
    return json::assign(r.results, records<MeiliResult>(rd, v));
  });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

// ---- pieces ----

std::optional<std::uint64_t> extract_model_id_from_query(std::string_view query, std::string_view page_domain) {
  const std::string_view q = diagnostics::text::trim(query);
  if (q.empty()) return std::nullopt;
  // An all-digit query is settled here: "0" or a number too large gives nothing, and search() then
  // treats it as ordinary text.
  if (std::all_of(q.begin(), q.end(), is_ascii_digit)) return digits_value(q);
  // The markers are looked for in a lowered copy. Only ASCII letters change, byte for byte, so an
  // offset found in the copy is valid in q as well. The page domain is not lowered, so it must be
  // passed in lower case.
  std::string lowered(q);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string domain_marker = std::string(page_domain) + "/models/";
  for (std::string_view marker : {std::string_view(domain_marker), std::string_view("/models/"), std::string_view("models/")}) {
    const auto at = lowered.find(marker);
    if (at == std::string::npos) continue;
    std::size_t end = at + marker.size();
    while (end < q.size() && is_ascii_digit(q[end])) ++end;
    // An empty run, as in "/models/abc", or an unusable number does not end the search; the next
    // marker is tried.
    if (auto id = digits_value(q.substr(at + marker.size(), end - at - marker.size()))) return id;
  }
  return std::nullopt;
}

std::string build_models_search_url(std::string_view rest_base, std::string_view query,
                                    std::span<const asset::CivitaiType> types, std::uint32_t limit,
                                    std::span<const std::string> base_models, const std::optional<std::string>& sort) {
  // The limit is written as given, since search() has already clamped it.
  std::string url(rest_base);
  url += "/models?period=AllTime&sort=";
  // The sort names contain a space, so they have to be encoded.
  url += runtime::http::url::percent_encode(browse_sort_name(sort));
  url += "&limit=" + std::to_string(limit);
  if (!query.empty()) url += "&query=" + runtime::http::url::percent_encode(query);
  // Several kinds repeat the parameter, as in "&types=LORA&types=Checkpoint". Both words are plain
  // letters and need no encoding.
  for (auto type : types) url += "&types=" + std::string(catalog_type_name(type));
  for (const auto& base : base_models) {
    // Blank entries are dropped, so no empty baseModels parameter is sent.
    const auto trimmed = diagnostics::text::trim(base);
    if (!trimmed.empty()) url += "&baseModels=" + runtime::http::url::percent_encode(trimmed);
  }
  return url;
}

nlohmann::json build_meilisearch_body(std::string_view query, std::span<const asset::CivitaiType> types,
                                      std::uint32_t limit, const std::optional<std::string>& sort) {
  nlohmann::json q = {{"q", std::string(query)},
                      {"indexUid", kIndexName},
                      {"limit", limit},
                      {"offset", 0},
                      {"sort", nlohmann::json::array({index_sort_rule(sort)})},
                      {"attributesToRetrieve",
                       {"id", "name", "type", "nsfwLevel", "status", "metrics", "user", "tags", "version", "category",
                        "images", "coverImage"}}};
  if (!types.empty()) {
    // Two kinds give: type = "LORA" OR type = "Checkpoint". With no kinds the filter key is left
    // out altogether, so the search covers all of them.
    std::string filter;
    for (auto type : types) {
      if (!filter.empty()) filter += " OR ";
      filter += "type = \"" + std::string(catalog_type_name(type)) + "\"";
    }
    q["filter"] = filter;
  }
  // The single query is still wrapped in an array, because the endpoint takes a list of queries.
  return {{"queries", nlohmann::json::array({q})}};
}

std::optional<std::string> thumbnail_url(const std::optional<std::string>& address, std::string_view image_host_prefix) {
  if (!address) return std::nullopt;
  const std::string_view a = diagnostics::text::trim(*address);
  // The prefix test rejects addresses on other hosts, and control characters are refused before
  // the text goes into a hit.
  if (a.empty() || diagnostics::text::has_control(a) || !a.starts_with(image_host_prefix)) return std::nullopt;
  // The prefix is cut off before the replacement and put back after it, so only the rest can
  // change: "abc/original=true/x.jpeg" becomes "abc/width=450/x.jpeg". An address without that
  // segment keeps its size setting.
  std::string rest(a.substr(image_host_prefix.size()));
  replace_all(rest, "/original=true/", "/width=450/");
  return std::string(image_host_prefix) + rest;
}

std::optional<std::string> meili_thumbnail_url(const MeiliImage& image, const Endpoints& endpoints) {
  if (!image.url) return std::nullopt;
  const std::string_view url = diagnostics::text::trim(*image.url);
  if (url.empty() || diagnostics::text::has_control(url)) return std::nullopt;
  // A full address has to pass the same host test as a REST image, so one on another host yields
  // no thumbnail.
  if (url.starts_with("https://") || url.starts_with("http://"))
    return thumbnail_url(std::string(url), endpoints.image_host_prefix);
  for (char c : url) {
    // A bare id may hold only hex digits and dashes. This keeps slashes, dots and query characters
    // out of the path built below.
    const bool id_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!id_char) return std::nullopt;
  }
  std::string file = "image.jpeg";
  if (image.name) {
    // A name that is empty, starts with "/" or contains ".." does not cost the hit its thumbnail;
    // the default file name is used instead.
    const std::string_view name = diagnostics::text::trim(*image.name);
    if (!name.empty() && !diagnostics::text::has_control(name) && !name.starts_with('/') &&
        name.find("..") == std::string_view::npos)
      file = std::string(name);
  }
  return endpoints.image_host_prefix + endpoints.image_account_segment + "/" + std::string(url) + "/width=450/" + file;
}

// This and the next function fix the type for rest_hit, which stays private to this file; the rule
// itself belongs there.
asset::CivitaiSearchHit search_hit_from_raw_model(const asset::RawModelDetails& raw, std::string_view image_host_prefix) {
  return rest_hit(raw, image_host_prefix);
}

asset::CivitaiSearchHit search_hit_from_raw_hit(const asset::RawSearchHit& raw, std::string_view image_host_prefix) {
  return rest_hit(raw, image_host_prefix);
}

asset::CivitaiSearchHit search_hit_from_meili(const MeiliHit& h, const Endpoints& endpoints) {
  asset::CivitaiSearchHit hit;
  hit.id = h.id;
  hit.name = h.name;
  hit.type = h.type;
  hit.nsfw_level = h.nsfw_level;
  if (h.user) hit.creator = h.user->username;
  if (h.metrics) {
    hit.downloads = h.metrics->download_count;
    // The index has no average rating; its thumbs-up count stands in.
    if (h.metrics->thumbs_up_count) hit.rating = static_cast<float>(*h.metrics->thumbs_up_count);
  }
  // The cover is preferred. If it is missing or gives no usable address, the images are tried in
  // order and the loop stops at the first that does.
  if (h.cover_image) hit.primary_thumb_url = meili_thumbnail_url(*h.cover_image, endpoints);
  for (std::size_t i = 0; !hit.primary_thumb_url && i < h.images.size(); ++i)
    hit.primary_thumb_url = meili_thumbnail_url(h.images[i], endpoints);
  return hit;
}

// ---- operations ----

boost::asio::awaitable<std::expected<std::vector<asset::CivitaiSearchHit>, client::Failure>> search_via_meilisearch(
    runtime::http::Options client, const Endpoints& endpoints, std::string query,
    std::vector<asset::CivitaiType> types, std::uint32_t limit, std::optional<std::string> sort,
    std::stop_token stop) {
  // The endpoints are held by reference across this wait, so the caller must keep them alive until
  // the coroutine ends; search() does so with its own by-value copy.
  auto body = co_await client::post_capped_json_explained(std::move(client), endpoints.multi_search_url,
                                                          endpoints.search_key,
                                                          build_meilisearch_body(query, types, limit, sort),
                                                          std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto envelope = client::parse_civitai_json<MeiliEnvelope>(*body, "meilisearch");
  if (!envelope) co_return std::unexpected(client::Failure{envelope.error()});
  std::vector<asset::CivitaiSearchHit> hits;
  // An answer with no results is a successful search with no hits.
  if (!envelope->results.empty())
    for (const auto& h : envelope->results.front().hits) hits.push_back(search_hit_from_meili(h, endpoints));
  co_return hits;
}

boost::asio::awaitable<std::expected<std::vector<asset::CivitaiSearchHit>, client::Failure>> search(
    std::string query, std::vector<asset::CivitaiType> types, std::vector<std::string> base_models,
    std::optional<std::string> sort, std::uint32_t limit, Endpoints endpoints, std::stop_token stop) {
  const std::string q(diagnostics::text::trim(query));
  // The size is counted in bytes after trimming: 64 two-byte letters make 128 and pass, 65 do not.
  if (q.size() > kMaxQueryBytes || diagnostics::text::has_control(q)) co_return std::unexpected(client::Failure{CivitaiError::InvalidInput});
  limit = clamp_limit(limit);
  auto options = endpoints.client(endpoints.long_total);
  // Logs the length of the query, never its text.
  log::info(kLogTarget, "civitai search", {{"query_len", q.size()}, {"limit", limit}, {"types", types.size()}});

  if (auto id = extract_model_id_from_query(q, endpoints.page_domain)) {
    log::info(kLogTarget, "civitai search direct model lookup", {{"direct", true}});
    // Options and stop token are moved here and again in the routes below. That works because each
    // route returns, so only one of the moves runs.
    auto raw = co_await version_select::fetch_model_details_raw(std::move(options), endpoints, *id, std::move(stop));
    if (!raw) co_return std::unexpected(raw.error());
    if (!types.empty()) {
      // A lookup by number takes no kind filter, so the filter is applied to the answer. A model
      // of an unrequested or unknown kind gives an empty success, not an error.
      const auto kind = asset::CivitaiType::parse(raw->type);
      if (!kind || std::find(types.begin(), types.end(), *kind) == types.end()) {
        log::info(kLogTarget, "civitai search returned", {{"count", 0}, {"direct", true}});
        co_return std::vector<asset::CivitaiSearchHit>{};
      }
    }
    std::vector<asset::CivitaiSearchHit> one{search_hit_from_raw_model(*raw, endpoints.image_host_prefix)};
    log::info(kLogTarget, "civitai search returned", {{"count", 1}, {"direct", true}});
    co_return one;
  }

  if (!q.empty()) {
    auto hits = co_await search_via_meilisearch(std::move(options), endpoints, q, types, limit, sort, std::move(stop));
    if (!hits) co_return std::unexpected(hits.error());
    log::info(kLogTarget, "civitai search returned", {{"count", hits->size()}, {"meili", true}});
    co_return std::move(*hits);
  }

  // The query is known to be empty here, so the address carries no query parameter.
  const auto url = build_models_search_url(endpoints.rest_base, "", types, limit, base_models, sort);
  auto body = co_await client::fetch_capped_json_explained(std::move(options), url, std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto envelope = client::parse_civitai_json<asset::RawSearchEnvelope>(*body, "search");
  if (!envelope) co_return std::unexpected(client::Failure{envelope.error()});
  std::vector<asset::CivitaiSearchHit> hits;
  hits.reserve(envelope->items.size());
  // Hits keep the order of the listing, which is the sort that was asked for.
  for (const auto& item : envelope->items) hits.push_back(search_hit_from_raw_hit(item, endpoints.image_host_prefix));
  log::info(kLogTarget, "civitai search returned", {{"count", hits.size()}, {"browse", true}});
  co_return hits;
}

}  // namespace quorva::civitai::catalog
