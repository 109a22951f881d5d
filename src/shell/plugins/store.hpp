#pragma once
// The page's key-value stores: JSON objects kept in files of the application data directory, one file per
// store, named by the page with a plain file name ("prefs.json"). A name that could leave the directory or
// hide a file ("/", "..", a leading ".", NUL or another control character, empty) is refused, and so are the
// names of the application's own files there. Every change is written through at once, atomically.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorva::shell::plugins::store {

struct StoreError {
  enum class Kind { invalid_name, reserved_name, unreadable, not_an_object, write_failed };
  Kind kind;
  std::string detail;  // the OS error for unreadable and write_failed

  std::string_view code() const;  // "invalid_name", ...
  std::string text() const;
};

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// The file of store `name` inside `dir`, or why the name is refused.
std::expected<std::filesystem::path, StoreError> store_path(const std::filesystem::path& dir, std::string_view name);

// Every store of the process; thread-safe. A store is read from its file the first time it is used (a
// missing file is an empty store) and kept in memory afterwards.
class StoreRegistry {
 public:
  // `dir` is the application data directory.
  explicit StoreRegistry(std::filesystem::path dir);

  // Loads the store (no-op when already loaded).
  std::expected<void, StoreError> load(std::string_view name);
  // True when the store is loaded in memory.
  std::expected<bool, StoreError> is_loaded(std::string_view name);
  // Replaces the memory copy with the file's content.
  std::expected<void, StoreError> reload(std::string_view name);
  // Writes the memory copy to the file.
  std::expected<void, StoreError> save(std::string_view name);

  // The value under `key`, or nothing when absent.
  std::expected<std::optional<nlohmann::json>, StoreError> get(std::string_view name, const std::string& key);
  std::expected<bool, StoreError> has(std::string_view name, const std::string& key);
  std::expected<std::vector<std::string>, StoreError> keys(std::string_view name);
  std::expected<std::vector<nlohmann::json>, StoreError> values(std::string_view name);
  std::expected<std::vector<std::pair<std::string, nlohmann::json>>, StoreError> entries(std::string_view name);
  std::expected<std::size_t, StoreError> length(std::string_view name);

  // Changes, each written to the file before it returns. On a failed write the memory copy keeps the change.
  std::expected<void, StoreError> set(std::string_view name, const std::string& key, nlohmann::json value);
  std::expected<bool, StoreError> remove(std::string_view name, const std::string& key);  // true: it existed
  std::expected<void, StoreError> clear(std::string_view name);
  std::expected<void, StoreError> reset(std::string_view name);  // stores have no defaults: same as clear

 private:
  using Map = std::map<std::string, nlohmann::json>;
  std::expected<Map*, StoreError> loaded(std::string_view name);  // under mutex_
  std::expected<Map, StoreError> read_file(const std::filesystem::path& path) const;
  std::expected<void, StoreError> write_file(std::string_view name, const Map& map) const;

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, Map, std::less<>> stores_;
};

}  // namespace quorva::shell::plugins::store
