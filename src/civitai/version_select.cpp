/*
 * Looks up catalog versions by id or by file hash, and whole models by id. Each lookup builds
 * client options from the endpoints, fetches a capped body, parses it strictly into a raw record
 * and converts that into the record callers use, passing along the image host prefix. The first
 * failing step ends the lookup with its error. Version lookups return a bare error kind, while
 * model lookups return a failure that can also carry a cause.
 */
#include "civitai/version_select.hpp"

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"

namespace quorva::civitai::version_select {
namespace {

constexpr std::string_view kLogTarget = "quorva_desktop_lib::civitai::version_select";

}  // namespace

// Accepts exactly 64 hex digits after trimming and returns them in lower case, so "AB…" with a
// trailing newline becomes "ab…", while 63 digits or a "g" give nothing. The result holds only 0-9
// and a-f, so it can go into a URL path without escaping.
std::optional<std::string> normalize_file_hash(std::string_view file_hash) {
  std::string h(diagnostics::text::trim(file_hash));
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h.size() != 64) return std::nullopt;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // g++ 12 takes the move into the optional for a copy past the small-string buffer (false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  return h;
#pragma GCC diagnostic pop
}

boost::asio::awaitable<std::expected<asset::CivitaiVersion, CivitaiError>> fetch_version(std::uint64_t version_id,
                                                                                         Endpoints endpoints,
                                                                                         std::stop_token stop) {
  const auto options = endpoints.client(endpoints.short_total);
  log::info(kLogTarget, "civitai fetch_version");
  auto body = co_await client::fetch_capped_json(
      options, endpoints.rest_base + "/model-versions/" + std::to_string(version_id), std::move(stop));
  // A 404 stays an error here, unlike in `version_by_hash`.
  if (!body) co_return std::unexpected(body.error());
  auto raw = client::parse_civitai_json<asset::RawVersion>(*body, "fetch_version");
  if (!raw) co_return std::unexpected(raw.error());
  co_return asset::version_from_raw(std::move(*raw), endpoints.image_host_prefix);
}

boost::asio::awaitable<std::expected<std::optional<asset::CivitaiVersion>, CivitaiError>> version_by_hash(
    std::string_view file_hash, Endpoints endpoints, std::stop_token stop) {
  // The body starts only when the task is awaited, so the caller's text must live until then. The
  // normalized copy is made before the first suspension, and `file_hash` is not read afterwards.
  const auto hash = normalize_file_hash(file_hash);
  if (!hash) co_return std::unexpected(CivitaiError::InvalidInput);
  const auto options = endpoints.client(endpoints.short_total);
  log::info(kLogTarget, "civitai version_by_hash");
  auto body = co_await client::fetch_capped_json(options, endpoints.rest_base + "/model-versions/by-hash/" + *hash,
                                                 std::move(stop));
  if (!body) {
    // An unknown hash is an ordinary answer, a success without a version; other failures are
    // passed on.
    if (body.error() == CivitaiError::NotFound) co_return std::nullopt;
    co_return std::unexpected(body.error());
  }
  auto raw = client::parse_civitai_json<asset::RawVersion>(*body, "version_by_hash");
  if (!raw) co_return std::unexpected(raw.error());
  co_return asset::version_from_raw(std::move(*raw), endpoints.image_host_prefix);
}

// Returns the unconverted record, with the time-out set by the caller through `client`.
// `endpoints` is a reference, so it must outlive the awaited task; `model_details` ensures this by
// awaiting directly with its own copy.
boost::asio::awaitable<std::expected<asset::RawModelDetails, client::Failure>> fetch_model_details_raw(
    runtime::http::Options client, const Endpoints& endpoints, std::uint64_t model_id, std::stop_token stop) {
  auto body = co_await client::fetch_capped_json_explained(
      std::move(client), endpoints.rest_base + "/models/" + std::to_string(model_id), std::move(stop));
  if (!body) co_return std::unexpected(body.error());
  auto raw = client::parse_civitai_json<asset::RawModelDetails>(*body, "model_details");
  // The parser reports only an error kind, so this failure carries no cause.
  if (!raw) co_return std::unexpected(client::Failure{raw.error()});
  co_return std::move(*raw);
}

// Takes `raw` by value and moves its texts and versions out, so a caller that still needs the
// record must pass a copy. Versions keep the order of the answer.
asset::CivitaiModelDetails details_from_raw(asset::RawModelDetails raw, std::string_view image_host_prefix) {
  asset::CivitaiModelDetails d;
  d.id = raw.id;
  d.name = std::move(raw.name);
  d.description = std::move(raw.description);
  d.type = std::move(raw.type);
  d.tags = std::move(raw.tags);
  // Creator and stats are optional in the answer; when missing, their fields keep their defaults,
  // whereas the license is always filled in.
  if (raw.creator) d.creator = std::move(raw.creator->username);
  d.versions.reserve(raw.model_versions.size());
  for (auto& v : raw.model_versions) d.versions.push_back(asset::version_from_raw(std::move(v), image_host_prefix));
  if (raw.stats) d.stats = asset::CivitaiStats{raw.stats->download_count, raw.stats->rating, raw.stats->thumbs_up_count};
  d.license = asset::CivitaiLicense{raw.allow_no_credit, raw.allow_derivatives, raw.allow_different_license,
                                    asset::normalize_commercial_use(raw.allow_commercial_use)};
  return d;
}

boost::asio::awaitable<std::expected<asset::CivitaiModelDetails, client::Failure>> model_details(std::uint64_t model_id,
                                                                                              Endpoints endpoints,
                                                                                              std::stop_token stop) {
  auto options = endpoints.client(endpoints.long_total);
  log::info(kLogTarget, "civitai model_details");
  auto raw = co_await fetch_model_details_raw(std::move(options), endpoints, model_id, std::move(stop));
  if (!raw) co_return std::unexpected(raw.error());
  co_return details_from_raw(std::move(*raw), endpoints.image_host_prefix);
}

}  // namespace quorva::civitai::version_select
