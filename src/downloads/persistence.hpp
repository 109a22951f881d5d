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
// A catalog file's entry: "civitai", with the reference "civitai:<model|lora>:<version>:<file>".
inline constexpr std::string_view kCatalogKind = "civitai";
// A hub image model's or LoRA's entry: "hub_image", with the reference "hub:<model|lora>:<repository>:<path>".
inline constexpr std::string_view kHubImageKind = "hub_image";
// The door of an entry a phone's install started.
inline constexpr std::string_view kPhoneDoor = "phone";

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
  // A catalog file's entry (kind "civitai") also names the catalog's version and file, the file's name as the
  // catalog gave it, its download address, where it goes, whether it is a LoRA, the row's name and the
  // sidecar record (compact JSON) its install writes; the hub's entries and older readers have none of them.
  // A hub image entry (kind "hub_image") names its target, whether it is a LoRA, the row's name and the
  // file's name.
  std::optional<std::uint64_t> version_id;
  std::optional<std::uint64_t> file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> url;
  std::optional<std::string> target;
  std::optional<bool> lora;
  std::optional<std::string> name;
  std::optional<std::string> sidecar;
  // A catalog file's CRC-32 (8 lower-case hex digits) when the catalog stated no SHA-256 for it.
  std::optional<std::string> crc32;
  // A language model's entry of an install a phone started: "phone" (kPhoneDoor), and the projector the phone
  // named, so that whoever resumes it finishes it as that phone's install. Without it, the window's.
  std::optional<std::string> door;
  std::optional<std::string> mmproj_ref;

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

// Writes the file atomically; failures are logged, never returned. Nothing is written over something other
// than a regular file (see holds_other_than_a_file).
boost::asio::awaitable<void> save_to(std::filesystem::path path, PersistedState state);

// The paused entries, in file order; empty when the file is missing, unreadable, malformed or of another
// version. Never changes the file.
boost::asio::awaitable<std::vector<PausedEntry>> load_from(std::filesystem::path path);

// An entry of a damaged file that could not be read whole: each of its keys that read (also those before the
// cut of a list cut short inside it), the others absent as in an entry written without them (a count of 0,
// kind "gguf"). Only an id is known of an entry found in text that is no JSON at all.
using LostEntry = PausedEntry;

// What the start found in a damaged state file, for the window.
struct StateNotice {
  std::filesystem::path path;                     // the state file
  std::optional<std::filesystem::path> kept_as;   // where the damaged file now is; none when it stayed
  std::vector<std::string> downloads;             // the lost entries' ids, as far as they could be read
  // What the user knows each of them by, in the same order: "model · file", the file's name, else the id.
  std::vector<std::string> download_names;
  // The ids of entries that read but failed the restore's checks.
  std::vector<std::string> refused;
  // The part files the lost and refused entries name, each a file itself (never a link), that no restored
  // download resumes.
  std::vector<std::filesystem::path> part_files;
  std::vector<std::uint64_t> part_sizes;          // their sizes, in the same order
  // Something other than a file stands at the path (a folder, a FIFO, a link to either): it was not read,
  // and no pause is kept while it stands there.
  bool not_a_file = false;

  bool empty() const {
    return !kept_as && downloads.empty() && refused.empty() && part_files.empty() && !not_a_file;
  }
  // {"path", "kept_as", "downloads", "lost" ([{"id", "name"}], the downloads with their names), "refused",
  // "part_files" (paths), "parts" ([{"path", "bytes"}]), "not_a_file"}
  void write(storage::json::Writer& w) const;
};

struct Salvaged {
  std::vector<PausedEntry> entries;  // the entries that read whole, in file order
  // Set when the file was damaged: the entries that did not read (also those of a file that did not parse
  // at all, as far as their ids could be found in its text).
  std::optional<std::vector<LostEntry>> lost;
  std::optional<std::filesystem::path> kept_as;
  // The file is of another version: nothing is read from it, and it is left as it is.
  std::optional<std::uint64_t> other_version;
  // Something other than a regular file stands at the path: it was neither opened nor moved.
  bool not_a_file = false;
};

// Whether the path holds something the state file's reader and writer must leave alone: a folder, a FIFO,
// a device or socket, or a link to anything but a regular file. A missing path is not.
bool holds_other_than_a_file(const std::filesystem::path& path);

// The entries of a state text entry by entry: a damaged entry costs only itself, and a text cut short gives
// every entry that stands whole before the cut. A text of another version gives nothing and is not damaged.
Salvaged salvage_text(std::string_view text);

// The start's read: load_from's entries when the file reads whole; otherwise what salvage_text keeps, and
// the damaged file is moved beside itself. Something other than a regular file at the path is neither opened
// nor moved (not_a_file). as "downloads-state.json.unreadable-YYYYMMDD-HHMMSS" (never over an
// earlier copy), so the queue's next write cannot destroy it.
boost::asio::awaitable<Salvaged> load_salvaging(std::filesystem::path path);

}  // namespace quorva::downloads::persistence
