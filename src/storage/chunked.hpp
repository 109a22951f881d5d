#pragma once
// Values of any length over a store whose entries must stay small. A value of at most 768 bytes is stored
// unchanged under its key; a longer one is split into 768-byte chunk entries, and a short manifest naming
// them takes its place under the key.
//
// Two layouts are read. The original one: manifest 0x1E "quorva-chunked-v1:" <count>, chunks under
// key 0x1F "c" <index>. The one written now adds a generation, unique per write:
// manifest 0x1E "quorva-chunked-v2:" <generation> ":" <count>, chunks under
// key 0x1F "g" <generation> "c" <index>. A write puts its chunks under fresh keys and switches to them with
// the manifest write, so an interrupted or failed write leaves the previous value whole, never a mix of
// old and new chunks. While a long write is under way, the entry key 0x1F "w" holds the manifest it is
// about to write; a write killed before its manifest landed leaves its chunks named there, and the key's
// next write or deletion removes them, so killed writes cannot pile up in a store with a quota.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/secret_store.hpp"

namespace quorva::storage::chunked {

inline constexpr std::size_t kChunkSize = 768;
// A manifest claiming more chunks is not a manifest; larger values are refused. Bounds every loop over
// chunk entries, whatever the store holds.
inline constexpr std::uint64_t kMaxChunks = 1024;

inline constexpr std::string_view kManifestPrefixV1 = "\x1Equorva-chunked-v1:";
inline constexpr std::string_view kManifestPrefixV2 = "\x1Equorva-chunked-v2:";

struct Manifest {
  std::uint64_t count = 0;
  std::string generation;  // empty: the original layout

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::string encode_manifest(const Manifest& manifest);
std::string chunk_key(std::string_view key, std::string_view generation, std::uint64_t index);
// The entry that names the chunks of a long write under way.
std::string unfinished_key(std::string_view key);

class ChunkedSecretStore final : public SecretStore {
 public:
  explicit ChunkedSecretStore(std::shared_ptr<SecretStore> inner);

  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  StorageResult<std::optional<Bytes>> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;

  // The store the chunks are kept in.
  const std::shared_ptr<SecretStore>& inner() const { return inner_; }

  // The manifest the stored bytes hold, or nothing for a plain value.
  static std::optional<Manifest> parse_manifest(std::span<const std::uint8_t> stored);

  // Deletes chunk entries of a key, ignoring failures: those a known manifest names, else those of the
  // original layout found by probing from index 0.
  void purge_chunks(std::string_view key, const std::optional<Manifest>& known);

 private:
  StorageResult<void> put_chunked(std::string_view key, std::span<const std::uint8_t> value,
                                  const std::optional<Manifest>& previous);
  bool holds(std::string_view key, std::string_view bytes);
  // Removes the chunks of a write to `key` that never finished (none of `current`'s), and its marker.
  void sweep_unfinished(std::string_view key, const std::optional<Manifest>& current);

  const std::shared_ptr<SecretStore> inner_;
  // One write at a time: a write's sweep must not take the chunks of another write still under way.
  std::mutex write_mutex_;
};

}  // namespace quorva::storage::chunked
