#pragma once
// Recommended generation settings of a catalog version, taken from the parameters its sample images were
// made with: the most frequent value of each setting among the first ten images.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "civitai/client.hpp"
#include "civitai/endpoints.hpp"
#include "storage/json.hpp"

namespace quorva::civitai::asset {
struct RawImage;
}

namespace quorva::civitai::sidecar {

// At most this many sample images are looked at per version.
inline constexpr std::size_t kMaxAggregatedImages = 10;

struct CivitaiRecommended {
  std::optional<float> cfg_scale;
  std::optional<std::uint32_t> steps;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  std::optional<std::uint32_t> clip_skip;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> negative_prompt;

  // An object with any subset of the keys (null: absent; others ignored; a repeat fails), or an array of
  // exactly eight values in field order.
  static storage::json::Result<CivitaiRecommended> read(const storage::json::Reader& rd,
                                                        const storage::json::Node& node);
  // The first five keys always (null when absent), width, height and negative_prompt only when present.
  void write(storage::json::Writer& w) const;

  bool empty() const;
  friend bool operator==(const CivitaiRecommended&, const CivitaiRecommended&) = default;
};

// Absent when the list is empty or nothing among the first ten images qualifies. Of equally frequent values
// the one that first reached that count, in list order, wins.
std::optional<CivitaiRecommended> aggregate_from_images(std::span<const asset::RawImage> images);

// The version's answer from the catalog, aggregated. A version the catalog does not have (404) is a success
// without a record.
boost::asio::awaitable<std::expected<std::optional<CivitaiRecommended>, client::CivitaiError>>
aggregate_recommended_settings(std::uint64_t version_id, Endpoints endpoints = {}, std::stop_token stop = {});

}  // namespace quorva::civitai::sidecar
