#pragma once
// The state file of paused queue downloads, "downloads-state.json" in the folder "Quorva" of the user's
// configuration folder, so that they can be offered again after a restart.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.hpp"

namespace quorva::downloads::persistence {

inline constexpr std::string_view kFileName = "downloads-state.json";

std::string_view default_kind();  // "gguf"

struct PausedEntry {
  std::string id;
  std::string model_ref;
  std::uint64_t bytes_downloaded = 0;
  std::string kind = std::string(default_kind());
  // The complete file's size when it was known; older files lack it and older readers skip it.
  std::optional<std::uint64_t> total_bytes;
  // The file's expected SHA-256 when its install knew one, so a resume after a restart is checked too;
  // older files lack it and older readers skip it.
  std::optional<std::string> sha256;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<PausedEntry> read(const storage::json::Reader& rd, const storage::json::Node& node);
  friend bool operator==(const PausedEntry&, const PausedEntry&) = default;
};

struct PersistedState {
  std::uint32_t version = 1;
  std::vector<PausedEntry> paused;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<PersistedState> read(const storage::json::Reader& rd,
                                                    const storage::json::Node& node);
  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// $XDG_CONFIG_HOME when absolute, else ~/.config, then "Quorva/downloads-state.json"; none without either.
std::optional<std::filesystem::path> state_file_path();

// Writes the file atomically; failures are logged, never returned.
boost::asio::awaitable<void> save_to(std::filesystem::path path, PersistedState state);

// The paused entries, in file order; empty when the file is missing, unreadable, malformed or of another
// version. Never changes the file.
boost::asio::awaitable<std::vector<PausedEntry>> load_from(std::filesystem::path path);

}  // namespace quorva::downloads::persistence
