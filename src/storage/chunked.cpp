/*
 * Stores values too long for one entry of the inner store as several chunk entries and a manifest.
 * put and remove hold the write mutex, read the current manifest and sweep what an unfinished
 * write left before they change anything. get takes no lock: when a chunk is gone it reads the
 * manifest again and starts over if that has changed. A long write depends on its order: marker,
 * chunks, manifest, then removal of the old chunks, and the marker last.
 */
#include "storage/chunked.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/log.hpp"

namespace quorva::storage::chunked {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::storage::chunked";
// Generations written here have 16 digits; reading accepts up to 32.
constexpr std::size_t kMaxGenerationLength = 32;
// Reads retried when a concurrent write switched generations under a reader.
constexpr int kReadAttempts = 3;

// An optional "+", then digits only; leading zeros accepted; no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Restricting the text to lower-case hex digits keeps ':' and 0x1F out of it, so a generation
// can't disturb the splitting of a manifest or the form of a chunk key.
bool is_generation(std::string_view text) {
  return !text.empty() && text.size() <= kMaxGenerationLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Eight bytes give 16 hex digits. The result must pass is_generation, or the manifest naming it
// would be read back as a plain value.
std::string fresh_generation() {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::random::fill(bytes)) {
    // Uniqueness is all that matters here: mix the clock, the process and a counter.
    static std::atomic<std::uint64_t> counter{0};
    // The counter is multiplied by an odd constant, which maps different counts to different
    // words, so two calls in one process differ even when the clock reads the same.
    std::uint64_t v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(::getpid()) << 40) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  return crypto::hex::encode(bytes);
}

}  // namespace

// Must stay the inverse of parse_manifest. Generation "ab12" with count 3 ends in "ab12:3"; an
// empty generation selects the first prefix and leaves only the count after it.
std::string encode_manifest(const Manifest& manifest) {
  if (manifest.generation.empty()) return std::string(kManifestPrefixV1) + std::to_string(manifest.count);
  return std::string(kManifestPrefixV2) + manifest.generation + ":" + std::to_string(manifest.count);
}

// Key "token", generation "ab12" and index 0 give "token", 0x1F, "gab12c0". A generation may
// itself contain a 'c', but the index is digits only, so the last 'c' marks where it begins.
std::string chunk_key(std::string_view key, std::string_view generation, std::uint64_t index) {
  std::string out(key);
  out += '\x1F';
  if (!generation.empty()) {
    out += 'g';
    out.append(generation);
  }
  out += 'c';
  out += std::to_string(index);
  return out;
}

// The 'w' after the separator can't clash with a chunk of the same key, whose name goes on with
// 'g' or 'c' there.
std::string unfinished_key(std::string_view key) {
  std::string out(key);
  out += '\x1F';
  out += 'w';
  return out;
}

ChunkedSecretStore::ChunkedSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

std::optional<Manifest> ChunkedSecretStore::parse_manifest(std::span<const std::uint8_t> stored) {
  const std::string_view text = as_text(stored);
  Manifest manifest;
  std::optional<std::uint64_t> count;
  if (text.starts_with(kManifestPrefixV1)) {
    count = parse_count(text.substr(kManifestPrefixV1.size()));
  } else if (text.starts_with(kManifestPrefixV2)) {
    const std::string_view rest = text.substr(kManifestPrefixV2.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !is_generation(rest.substr(0, colon))) return std::nullopt;
    manifest.generation = std::string(rest.substr(0, colon));
    count = parse_count(rest.substr(colon + 1));
  }
  // Text with neither prefix arrives here without a count and is thus a plain value. A count of 0
  // is accepted, and get then returns an empty value for it.
  if (!count || *count > kMaxChunks) return std::nullopt;
  manifest.count = *count;
  return manifest;
}

// A failed read and an absent entry both give false, so true means that the bytes were really read
// back.
bool ChunkedSecretStore::holds(std::string_view key, std::string_view bytes) {
  auto now = inner_->get(key);
  return now && *now && as_text(**now) == bytes;
}

// If the marker names the current generation, the write did land and only its last step was cut
// off: the chunks are live and just the marker goes.
void ChunkedSecretStore::sweep_unfinished(std::string_view key, const std::optional<Manifest>& current) {
  const std::string marker = unfinished_key(key);
  auto stored = inner_->get(marker);
  if (!stored || !*stored) return;
  // Only a generation of its own is swept: the original layout's chunk names are shared by every write.
  if (auto left = parse_manifest(**stored);
      left && !left->generation.empty() && !(current && current->generation == left->generation)) {
    purge_chunks(key, left);
    log::debug(kTarget, "chunks of an unfinished write removed", {{"chunks", left->count}});
  }
  (void)inner_->remove(marker);
}

void ChunkedSecretStore::purge_chunks(std::string_view key, const std::optional<Manifest>& known) {
  if (known) {
    for (std::uint64_t i = 0; i < known->count; ++i) (void)inner_->remove(chunk_key(key, known->generation, i));
    return;
  }
  // Without a manifest the number of chunks is unknown, so the probe stops at the first index that
  // is absent or can't be read; chunks beyond a gap are not found.
  for (std::uint64_t i = 0; i < kMaxChunks; ++i) {
    const std::string ck = chunk_key(key, {}, i);
    auto found = inner_->get(ck);
    if (!found || !*found) return;
    (void)inner_->remove(ck);
  }
}

StorageResult<void> ChunkedSecretStore::put(std::string_view key, std::span<const std::uint8_t> value) {
  std::lock_guard lock(write_mutex_);
  std::optional<Manifest> previous;
  if (auto current = inner_->get(key); current && *current) previous = parse_manifest(**current);
  sweep_unfinished(key, previous);

  // A short value that reads as a manifest goes into a chunk, so it reads back as itself.
  if (value.size() > kChunkSize || parse_manifest(value)) return put_chunked(key, value, previous);

  // The short value overwrites the old manifest before the old chunks are purged. The other way
  // round, a failed put would leave a manifest whose chunks are gone.
  if (auto r = inner_->put(key, value); !r) {
    // A store may report a failure after the value landed (the persistent link failed).
    if (previous && holds(key, as_text(value))) purge_chunks(key, previous);
    return r;
  }
  if (previous) purge_chunks(key, previous);
  return {};
}

StorageResult<void> ChunkedSecretStore::put_chunked(std::string_view key, std::span<const std::uint8_t> value,
                                                    const std::optional<Manifest>& previous) {
  // Rounds up: 768 bytes make (768 + 767) / 768 = 1 chunk and 769 bytes make 2. The limit of 1024
  // chunks allows 786432 bytes, and a longer value is refused before any part of it is written.
  const std::uint64_t n = std::max<std::uint64_t>(1, (value.size() + kChunkSize - 1) / kChunkSize);
  if (n > kMaxChunks)
    return std::unexpected(StorageError::backend("value too long: " + std::to_string(value.size()) +
                                                 " bytes, at most " + std::to_string(kMaxChunks * kChunkSize)));
  const Manifest manifest{n, fresh_generation()};
  const std::string text = encode_manifest(manifest);
  // Names the chunks before they are written, so that a kill before the manifest lands leaves them findable.
  // Best effort: without it a killed write only leaves its chunks behind, as it always did.
  const bool marked = inner_->put(unfinished_key(key), as_bytes(text)).has_value();
  auto unmark = [&] {
    if (marked) (void)inner_->remove(unfinished_key(key));
  };
  // Removes the chunks before the marker, so a kill in the middle still leaves the marker naming
  // what remains.
  auto drop_written = [&](std::uint64_t up_to) {
    for (std::uint64_t j = 0; j < up_to; ++j) (void)inner_->remove(chunk_key(key, manifest.generation, j));
    unmark();
  };

  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t begin = static_cast<std::size_t>(i) * kChunkSize;
    // The last chunk takes what is left: 1000 bytes split into 768 and 232.
    const auto chunk = value.subspan(begin, std::min(kChunkSize, value.size() - begin));
    if (auto r = inner_->put(chunk_key(key, manifest.generation, i), chunk); !r) {
      drop_written(i + 1);  // the failed one too: it may have landed
      return r;
    }
  }

  // This put is the switch to the new value. If it reports a failure but the manifest reads back,
  // the new chunks are live and the old ones go; the error is still returned to the caller.
  if (auto r = inner_->put(key, as_bytes(text)); !r) {
    if (holds(key, text)) {
      if (previous) purge_chunks(key, previous);
      unmark();
    } else {
      drop_written(n);
    }
    return r;
  }
  if (previous) purge_chunks(key, previous);
  unmark();
  log::debug(kTarget, "secret value stored chunked", {{"chunks", n}});
  return {};
}

StorageResult<std::optional<Bytes>> ChunkedSecretStore::get(std::string_view key) {
  auto stored = inner_->get(key);
  for (int attempt = 1;; ++attempt) {
    // A failed read, an absent key and a plain value are all passed on just as the inner store
    // gave them.
    if (!stored || !*stored) return stored;
    const auto manifest = parse_manifest(**stored);
    if (!manifest) return stored;

    Bytes out;
    // Reserves for at most 64 chunks (49152 bytes), so a manifest that merely claims 1024 doesn't
    // cause a large allocation; the buffer grows if the chunks do exist.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(manifest->count, 64)) * kChunkSize);
    std::optional<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < manifest->count; ++i) {
      auto chunk = inner_->get(chunk_key(key, manifest->generation, i));
      if (!chunk) return std::unexpected(chunk.error());
      if (!*chunk) {
        missing = i;
        break;
      }
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
    if (!missing) return std::optional<Bytes>(std::move(out));

    // A concurrent write may have switched generations and dropped the chunks we were reading.
    auto again = inner_->get(key);
    // An unchanged manifest means the chunk is really lost, so rereading would not help. A key
    // deleted meanwhile counts as changed, and the next round returns it as absent.
    if (attempt < kReadAttempts && again && *again != *stored) {
      stored = std::move(again);
      continue;
    }
    log::warn(kTarget, "chunked secret value is missing a chunk; treating as absent",
              {{"expected", manifest->count}, {"got", *missing}});
    return std::optional<Bytes>();
  }
}

StorageResult<void> ChunkedSecretStore::remove(std::string_view key) {
  std::lock_guard lock(write_mutex_);
  std::optional<Manifest> manifest;
  if (auto current = inner_->get(key); current && *current) manifest = parse_manifest(**current);
  // Passing no current manifest makes the sweep take the marked chunks even when they are the live
  // ones, as the key is being deleted anyway.
  sweep_unfinished(key, std::nullopt);
  // The chunks go before the key, so that after a kill in between the manifest still names the
  // leftovers for the next removal.
  purge_chunks(key, manifest);
  return inner_->remove(key);
}

}  // namespace quorva::storage::chunked
