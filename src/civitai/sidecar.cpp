/*
 * Works out one set of recommended generation settings from a version's sample images. The
 * coroutine at the end fetches and parses the version, then hands its images to the aggregation,
 * which tallies each setting separately and takes the most frequent value. Because the tallies are
 * independent, the result can combine values that no single image had; only width and height stay
 * together. The helpers before it turn loosely typed JSON parameters into text, integers or
 * floats, and a value they cannot read is simply not counted. The record also reads and writes
 * itself as JSON.
 */
#include "civitai/sidecar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "civitai/asset.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"

namespace quorva::civitai::sidecar {
namespace {

using storage::json::Node;

// CFG values are grouped by hundredths: 7.0 and 7.004 both fall in group 700, 7.5 in group 750.
constexpr float kCfgGroupFactor = 100.0f;
constexpr std::string_view kLogTarget = "quorva_desktop_lib::civitai::sidecar";

// Occurrences per key. Of keys with equal counts the one that reached that count first wins: a later key
// takes the lead only by passing it.
template <class Key>
class Tally {
 public:
  // Returns the index of the key's entry. `key` is anything that compares with a Key and makes one (a text's
  // view is copied only when it is new).
  template <class Like>
  std::size_t count(const Like& key) {
    // A linear search is enough, since the aggregation counts at most ten images and so a tally
    // holds at most ten entries.
    std::size_t i = 0;
    while (i < entries_.size() && !(entries_[i].first == key)) ++i;
    if (i == entries_.size()) entries_.emplace_back(Key(key), 0);
    const std::size_t n = ++entries_[i].second;
    // The comparison must stay strict to keep the tie rule: for A, B, B, A the lead passes to B at
    // its second count, and A's second count only equals it, so B wins.
    if (n > best_count_) {
      best_count_ = n;
      best_ = i;
    }
    // Entries are only appended, never moved or removed, so this index stays valid for a list kept
    // in parallel.
    return i;
  }
  std::optional<Key> winner() const {
    if (entries_.empty()) return std::nullopt;
    return entries_[best_].first;
  }
  // Gives 0 for an empty tally too, so check `winner()` before using it as an index.
  std::size_t winner_index() const { return best_; }

 private:
  std::vector<std::pair<Key, std::size_t>> entries_;
  std::size_t best_ = 0;
  std::size_t best_count_ = 0;
};

// Trimming makes " Euler a" and "Euler a" one entry, while a difference in case still makes two.
// The view points into the node's own string and must not outlive it.
std::optional<std::string_view> meta_text(const Node& v) {
  if (v.kind != Node::Kind::string) return std::nullopt;
  auto t = diagnostics::text::trim(v.string);
  if (t.empty()) return std::nullopt;
  return t;
}

// The last value of each parameter the aggregate reads (what ImageMeta::find gives), found in one pass.
struct MetaValues {
  const Node* sampler = nullptr;
  const Node* scheduler = nullptr;
  const Node* steps = nullptr;
  const Node* clip_skip = nullptr;
  const Node* cfg_scale = nullptr;
  const Node* negative_prompt = nullptr;
};

// The pointers refer to values inside `meta`, so the image must stay alive while they are used.
// Keys match exactly, case included; the switch on length only narrows the comparisons, so a new
// key must go under the case of its own length.
MetaValues meta_values(const asset::ImageMeta& meta) {
  MetaValues out;
  const auto slot = [&out](std::string_view key) -> const Node** {
    switch (key.size()) {
      case 5: return key == "Steps" ? &out.steps : nullptr;
      case 7: return key == "Sampler" ? &out.sampler : nullptr;
      case 9:
        if (key == "Scheduler") return &out.scheduler;
        if (key == "Clip skip") return &out.clip_skip;
        return key == "CFG scale" ? &out.cfg_scale : nullptr;
      case 15: return key == "Negative prompt" ? &out.negative_prompt : nullptr;
      default: return nullptr;
    }
  };
  // Walking backwards and filling only empty slots keeps the last of repeated keys. If that last
  // value turns out unusable, an earlier one is not tried.
  for (auto it = meta.members.rbegin(); it != meta.members.rend(); ++it)
    if (const Node** at = slot(it->first); at != nullptr && *at == nullptr) *at = &it->second;
  return out;
}

// A decimal u32 text ("+" allowed, nothing else but digits), or a non-negative JSON integer's low 32 bits.
std::optional<std::uint32_t> meta_unsigned(const Node& v) {
  if (v.kind == Node::Kind::pos_int) return static_cast<std::uint32_t>(v.pos_int);
  if (v.kind != Node::Kind::string) return std::nullopt;
  auto t = diagnostics::text::trim(v.string);
  if (t.starts_with('+')) t.remove_prefix(1);
  // A lone "+" ends up here as empty text and gives no value.
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Digits alone do not guarantee a fit: "4294967296" is one past the largest u32, so from_chars
  // reports a range error and the text gives no value.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// A float text in decimal notation, or any JSON number.
std::optional<float> meta_float(const Node& v) {
  switch (v.kind) {
    case Node::Kind::pos_int: return static_cast<float>(v.pos_int);
    case Node::Kind::neg_int: return static_cast<float>(v.neg_int);
    case Node::Kind::floating: {
      const double d = v.floating;
      // Converting a double outside the float range is undefined in C++, so both ends are caught
      // before the cast.
      if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
      if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    case Node::Kind::string: break;
    default: return std::nullopt;
  }
  auto t = diagnostics::text::trim(v.string);
  // from_chars takes no "+"; one leading plus before a digit or point is still decimal notation.
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // Read as a double, then narrowed: a value beyond the float range becomes an infinity, a tiny one zero.
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // The number must fill the whole text: "7.5" passes, "7.5x" does not. A range error is let
  // through here and settled below.
  if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  // On a range error from_chars leaves `value` untouched and does not say which way it failed, so
  // the text decides: "1e-400" gives 0, "-1e400" gives minus infinity.
  if (ec == std::errc::result_out_of_range) {
    const bool tiny = t.find("e-") != std::string_view::npos || t.find("E-") != std::string_view::npos;
    if (tiny) return 0.0f;
    return t.front() == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::uint32_t cfg_group(float value) {
  const float scaled = std::round(value * kCfgGroupFactor);
  if (!(scaled > 0)) return 0;  // negative or not a number
  // The float here is 2^32, the first value a u32 cannot hold; casting it or anything larger would
  // be undefined.
  if (scaled >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

// Must name every field: the aggregation drops a record for which this is true, so a field left
// out here would be lost when it is the only one found.
bool CivitaiRecommended::empty() const {
  return !cfg_scale && !steps && !sampler && !scheduler && !clip_skip && !width && !height && !negative_prompt;
}

storage::json::Result<CivitaiRecommended> CivitaiRecommended::read(const storage::json::Reader& rd,
                                                                   const storage::json::Node& node) {
  // A name's position here is the index the switch below receives, and also the order of the array
  // form, so list and switch must change together.
  static constexpr std::array<std::string_view, 8> kFields{"cfg_scale", "steps",  "sampler", "scheduler",
                                                           "clip_skip", "width",  "height",  "negative_prompt"};
  using storage::json::assign;
  CivitaiRecommended r;
  auto seen = storage::json::read_struct(
      rd, node, storage::json::StructSpec{"CivitaiRecommended", kFields, 8, 8},
      [&](std::size_t i, const Node& v) -> std::optional<storage::json::Error> {
        switch (i) {
          case 0: return assign(r.cfg_scale, rd.opt_f32(v));
          case 1: return assign(r.steps, rd.opt_integer<std::uint32_t>(v));
          case 2: return assign(r.sampler, rd.opt_string(v));
          case 3: return assign(r.scheduler, rd.opt_string(v));
          case 4: return assign(r.clip_skip, rd.opt_integer<std::uint32_t>(v));
          case 5: return assign(r.width, rd.opt_integer<std::uint32_t>(v));
          case 6: return assign(r.height, rd.opt_integer<std::uint32_t>(v));
          default: return assign(r.negative_prompt, rd.opt_string(v));
        }
      });
  if (!seen) return std::unexpected(seen.error());
  return r;
}

// Null reads back as absent, so a key written as null and a key left out mean the same to `read`.
void CivitaiRecommended::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("cfg_scale").f32_or_null(cfg_scale);
  w.key("steps").integer_or_null(steps);
  w.key("sampler").string_or_null(sampler);
  w.key("scheduler").string_or_null(scheduler);
  w.key("clip_skip").integer_or_null(clip_skip);
  if (width) w.key("width").unsigned_integer(*width);
  if (height) w.key("height").unsigned_integer(*height);
  if (negative_prompt) w.key("negative_prompt").string(*negative_prompt);
  w.end_object();
}

std::optional<CivitaiRecommended> aggregate_from_images(std::span<const asset::RawImage> images) {
  if (images.empty()) return std::nullopt;
  Tally<std::pair<std::uint32_t, std::uint32_t>> sizes;
  Tally<std::string> samplers, schedulers, negatives;
  Tally<std::uint32_t> steps, clip_skips, cfg_groups;
  std::vector<float> cfg_values;  // by cfg_groups' entry index: the latest value of the group

  // `first` requires a count no larger than the span, hence the minimum. An image with nothing
  // usable still takes one of the ten places.
  for (const auto& image : images.first(std::min(images.size(), kMaxAggregatedImages))) {
    // Width and height are counted as a pair, so the winning size is one an image really had. This
    // comes before the parameter check because an image without parameters can still supply its
    // size.
    if (image.width && image.height && *image.width != 0 && *image.height != 0)
      sizes.count(std::pair{*image.width, *image.height});
    if (!image.meta || image.meta->empty()) continue;
    const MetaValues meta = meta_values(*image.meta);
    if (const Node* v = meta.sampler)
      if (auto t = meta_text(*v)) samplers.count(*t);
    if (const Node* v = meta.scheduler)
      if (auto t = meta_text(*v)) schedulers.count(*t);
    if (const Node* v = meta.steps)
      if (auto n = meta_unsigned(*v)) steps.count(*n);
    if (const Node* v = meta.clip_skip)
      if (auto n = meta_unsigned(*v)) clip_skips.count(*n);
    if (const Node* v = meta.cfg_scale) {
      if (auto f = meta_float(*v)) {
        // A new group's index equals the current length of `cfg_values`, so its value is appended;
        // a known group has its value replaced. For 7.0, 5.0, 7.004 the groups are 700, 500, 700,
        // and the result is 7.004.
        const std::size_t at = cfg_groups.count(cfg_group(*f));
        if (at == cfg_values.size()) cfg_values.push_back(*f);
        else cfg_values[at] = *f;
      }
    }
    if (const Node* v = meta.negative_prompt)
      if (auto t = meta_text(*v)) negatives.count(*t);
  }

  CivitaiRecommended r;
  r.sampler = samplers.winner();
  r.scheduler = schedulers.winner();
  r.negative_prompt = negatives.winner();
  r.steps = steps.winner();
  r.clip_skip = clip_skips.winner();
  // Reports the group's latest actual value, not the rounded group number.
  if (cfg_groups.winner()) r.cfg_scale = cfg_values[cfg_groups.winner_index()];
  if (auto size = sizes.winner()) {
    r.width = size->first;
    r.height = size->second;
  }
  if (r.empty()) return std::nullopt;
  return r;
}

// `endpoints` is taken by value so that the coroutine owns it across the suspension. An empty
// success means either a 404 or a version whose images gave nothing to recommend; the caller
// cannot tell them apart.
boost::asio::awaitable<std::expected<std::optional<CivitaiRecommended>, client::CivitaiError>>
aggregate_recommended_settings(std::uint64_t version_id, Endpoints endpoints, std::stop_token stop) {
  const auto options = endpoints.client(endpoints.short_total);
  log::info(kLogTarget, "civitai aggregate_recommended_settings");
  auto body = co_await client::fetch_capped_json(
      options, endpoints.rest_base + "/model-versions/" + std::to_string(version_id), std::move(stop));
  if (!body) {
    if (body.error() == client::CivitaiError::NotFound) co_return std::nullopt;
    co_return std::unexpected(body.error());
  }
  auto raw = client::parse_civitai_json<asset::RawVersion>(*body, "aggregate_recommended_settings");
  if (!raw) co_return std::unexpected(raw.error());
  co_return aggregate_from_images(raw->images);
}

}  // namespace quorva::civitai::sidecar
