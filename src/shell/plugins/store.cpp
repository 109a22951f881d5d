/*
 * Keeps each store as an in-memory map backed by one JSON file. Most operations go through
 * loaded(), which checks the name and reads the file on first use; a change then alters the map
 * and rewrites the whole file. One mutex covers the maps and the file access together, so memory
 * and disk change in the same order, and work on one store also waits for work on another.
 * is_loaded() and reload() check the name themselves, because neither may load through the cache.
 */
#include "shell/plugins/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "storage/atomic_write.hpp"
#include "storage/json.hpp"

namespace quorva::shell::plugins::store {
namespace {

// Files the application itself keeps in the same directory: a store must never replace them.
constexpr std::array<std::string_view, 2> kReserved = {"settings.json", "downloads-state.json"};

// Reads the bytes as unsigned: a UTF-8 byte such as 0xC3 would be negative as a signed char and
// pass for a control character.
bool has_control(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string_view StoreError::code() const {
  switch (kind) {
    case Kind::invalid_name: return "invalid_name";
    case Kind::reserved_name: return "reserved_name";
    case Kind::unreadable: return "unreadable";
    case Kind::not_an_object: return "not_an_object";
    case Kind::write_failed: return "write_failed";
  }
  return "invalid_name";
}

std::string StoreError::text() const {
  switch (kind) {
    case Kind::invalid_name: return "store name must be a plain file name";
    case Kind::reserved_name: return "store name is reserved for the application's own files";
    case Kind::unreadable: return "store file cannot be read: " + detail;
    case Kind::not_an_object: return "store file does not hold a JSON object";
    case Kind::write_failed: return "store file cannot be written: " + detail;
  }
  return {};
}

// Judges the text alone and touches no file. "prefs.json" becomes dir/prefs.json, while ".prefs",
// "a/b" and "a..b" are refused. The length limit counts bytes, so a name with accented letters
// reaches it sooner.
std::expected<std::filesystem::path, StoreError> store_path(const std::filesystem::path& dir, std::string_view name) {
  const bool plain = !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' &&
                     name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
                     name.find("..") == std::string_view::npos && !has_control(name) &&
                     storage::json::is_valid_utf8(name);
  if (!plain) return std::unexpected(StoreError{StoreError::Kind::invalid_name, {}});
  for (auto reserved : kReserved)
    if (name == reserved) return std::unexpected(StoreError{StoreError::Kind::reserved_name, {}});
  return dir / std::string(name);
}

StoreRegistry::StoreRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}

// An empty map stands only for a missing file. A file that exists but is empty fails to parse and
// is reported as not_an_object, so damaged content is not mistaken for a new store.
std::expected<StoreRegistry::Map, StoreError> StoreRegistry::read_file(const std::filesystem::path& path) const {
  // O_NOFOLLOW: a link planted under a store's name is not followed out of the directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Map{};
    // A symbolic link ends up here too: with O_NOFOLLOW the open fails with ELOOP.
    return std::unexpected(StoreError{StoreError::Kind::unreadable, std::strerror(errno)});
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(StoreError{StoreError::Kind::unreadable, std::strerror(err)});
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so memory use passes the limit by at most one 64 KiB buffer. A file
    // of exactly kMaxFileBytes is still accepted.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(StoreError{StoreError::Kind::unreadable, "file too large"});
    }
  }
  ::close(fd);
  // With exceptions off, a syntax error comes back as a discarded value, which the next line must
  // test for.
  auto parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(StoreError{StoreError::Kind::not_an_object, {}});
  Map map;
  for (auto& [key, value] : parsed.items()) map.emplace(key, value);
  return map;
}

// Writes the complete map each time, so a change to one key costs as much as saving the store.
// Callers hold mutex_, which keeps two writes of the same store in order.
std::expected<void, StoreError> StoreRegistry::write_file(std::string_view name, const Map& map) const {
  auto path = store_path(dir_, name);
  if (!path) return std::unexpected(path.error());
  // Starts as an object because a default JSON value is null: an empty map must be written as {}
  // for read_file() to accept it again.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map) object[key] = value;
  auto written = storage::atomic_write::write_atomic(*path, object.dump(2));
  if (!written) return std::unexpected(StoreError{StoreError::Kind::write_failed, written.error().text()});
  return {};
}

// The pointer leads into stores_. Adding other stores does not move it, since std::map nodes stay
// in place, but it may be used only while mutex_ is held. A failed read stores nothing, so the
// next use tries the file again.
std::expected<StoreRegistry::Map*, StoreError> StoreRegistry::loaded(std::string_view name) {
  auto path = store_path(dir_, name);
  if (!path) return std::unexpected(path.error());
  if (auto it = stores_.find(name); it != stores_.end()) return &it->second;
  auto map = read_file(*path);
  if (!map) return std::unexpected(map.error());
  return &stores_.emplace(std::string(name), std::move(*map)).first->second;
}

std::expected<void, StoreError> StoreRegistry::load(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  return {};
}

// Does not call loaded(), which would load the store and so make the answer true.
std::expected<bool, StoreError> StoreRegistry::is_loaded(std::string_view name) {
  auto path = store_path(dir_, name);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  return stores_.contains(name);
}

// Reads the file before touching the map, so a failed read leaves the old copy in use. A missing
// file counts as success and empties the store in memory. A store not loaded before is loaded by
// this.
std::expected<void, StoreError> StoreRegistry::reload(std::string_view name) {
  auto path = store_path(dir_, name);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  auto map = read_file(*path);
  if (!map) return std::unexpected(map.error());
  stores_.insert_or_assign(std::string(name), std::move(*map));
  return {};
}

// A store not yet in memory is read first and then written back; if it has no file, this creates
// one holding {}.
std::expected<void, StoreError> StoreRegistry::save(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  return write_file(name, **map);
}

std::expected<std::optional<nlohmann::json>, StoreError> StoreRegistry::get(std::string_view name,
                                                                            const std::string& key) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  auto it = (*map)->find(key);
  // An absent key is a success with no value; errors are kept for a store that can't be named or
  // read.
  if (it == (*map)->end()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(it->second);
}

std::expected<bool, StoreError> StoreRegistry::has(std::string_view name, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  return (*map)->contains(key);
}

// Keys come in the map's sorted order, not in the order they were added. values() and entries()
// walk the same map, so their positions match as long as nothing changes between the calls.
std::expected<std::vector<std::string>, StoreError> StoreRegistry::keys(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  std::vector<std::string> out;
  for (const auto& [key, value] : **map) out.push_back(key);
  return out;
}

std::expected<std::vector<nlohmann::json>, StoreError> StoreRegistry::values(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  std::vector<nlohmann::json> out;
  for (const auto& [key, value] : **map) out.push_back(value);
  return out;
}

std::expected<std::vector<std::pair<std::string, nlohmann::json>>, StoreError> StoreRegistry::entries(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  // Copies the pairs, so the result stays valid once the lock is released.
  return std::vector<std::pair<std::string, nlohmann::json>>((*map)->begin(), (*map)->end());
}

std::expected<std::size_t, StoreError> StoreRegistry::length(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  return (*map)->size();
}

std::expected<void, StoreError> StoreRegistry::set(std::string_view name, const std::string& key,
                                                   nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  (**map)[key] = std::move(value);
  // After a failed write the next successful write of this store carries this change too, since
  // the whole map goes out.
  return write_file(name, **map);
}

std::expected<bool, StoreError> StoreRegistry::remove(std::string_view name, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  // Nothing was removed, so the file is not rewritten.
  if ((*map)->erase(key) == 0) return false;
  auto written = write_file(name, **map);
  if (!written) return std::unexpected(written.error());
  return true;
}

// Loads the store before emptying it, so a file that can't be read or holds no JSON object gives
// that error and is left as it is.
std::expected<void, StoreError> StoreRegistry::clear(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto map = loaded(name);
  if (!map) return std::unexpected(map.error());
  (*map)->clear();
  return write_file(name, **map);
}

// Must not lock here: clear() takes mutex_, and a std::mutex can't be locked twice by one thread.
std::expected<void, StoreError> StoreRegistry::reset(std::string_view name) {
  return clear(name);
}

}  // namespace quorva::shell::plugins::store
