#pragma once
// The per-model sidecar kept in a JSON file beside each language model (the model file with its extension
// replaced by "json"), the model directories, finding a model by id, and deleting a model with the files
// that belong to it alone.
//
// Every sidecar write goes through update_sidecar (write_sidecar is one such edit): the read, the edit and
// an atomic replace of the file happen under one process-wide lock, so concurrent writers never lose each
// other's fields and a crash or a full disk leaves the old file whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "llm/backend_error.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "llm/server/child_cell.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cells.hpp"
#include "runtime/process.hpp"
#include "storage/io_error.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::sidecar {

struct ModelSidecar {
  std::string id;
  std::optional<std::string> repo;
  std::optional<std::string> family;
  std::uint64_t size_bytes = 0;
  std::optional<std::filesystem::path> mmproj_path;
  bool vision_embedded = false;
  std::optional<bool> thinking_supported;
  std::optional<bool> audio_supported;
  std::optional<std::string> user_label;
  std::optional<SamplingConfig> sampling_overrides;
  std::optional<RuntimeOverrides> runtime_overrides;

  friend bool operator==(const ModelSidecar&, const ModelSidecar&) = default;

  // All eleven keys in declaration order, null for an absent value.
  void write(storage::json::Writer& w) const;
  // Keys in any order, unknown keys ignored; a repeated key, a wrongly typed value or a missing "id" fails.
  static storage::json::Result<ModelSidecar> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The file text: pretty JSON, two-space indent, no newline at the end. Nothing when a text in the record
// (the projector path above all) is not valid UTF-8, so a file the reader would refuse is never written.
std::optional<std::string> encode_sidecar(const ModelSidecar& sidecar);

// The record from file text; nothing when the text does not decode.
std::optional<ModelSidecar> decode_sidecar(std::string_view text);

// ---- Model directories -------------------------------------------------------------------------------

// The default models directory ("models" in the application data directory), created when missing.
std::filesystem::path models_dir();

// Where the application keeps language models, taken from the live settings by the caller.
struct ModelPlaces {
  std::vector<std::filesystem::path> model_dirs;  // searched in this order
  std::filesystem::path download_dir;             // "download_paths.llm"; may be empty

  // "model_dirs" in their order, the default models directory alone when the list is empty.
  static ModelPlaces of(const config::DesktopSettings& settings);
};

// A directory entry's name has the extension "gguf" in any ASCII case (projectors included).
bool is_model_file(const std::filesystem::path& path);

// The model file with its last extension replaced by "json".
std::filesystem::path sidecar_path_for(const std::filesystem::path& model_path);

// Component by component: repeated and trailing separators and inner "." do not matter, no link is
// resolved, letter case counts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Reading and writing -----------------------------------------------------------------------------

enum class SidecarStatus : std::uint8_t { missing, unreadable, ok };

struct SidecarFile {
  SidecarStatus status = SidecarStatus::missing;
  std::optional<ModelSidecar> record;  // set exactly when status is ok
};

// The sidecar of a model file, telling a missing file from one that exists but cannot be read or decoded.
SidecarFile load_sidecar(const std::filesystem::path& model_path);

// The sidecar's record; nothing when it is missing or cannot be read or decoded. No log line.
std::optional<ModelSidecar> read_sidecar(const std::filesystem::path& model_path);

// Gets the current record (nothing when the sidecar is missing or unreadable) and returns the record to
// write, or nothing to leave the file as it is. Must not touch sidecars itself (the lock is not recursive).
using SidecarEdit = std::move_only_function<std::optional<ModelSidecar>(std::optional<ModelSidecar> current)>;

// Read, edit and write under the process-wide sidecar lock. The new text replaces the file atomically; an
// unreadable sidecar about to be replaced is first moved to "<stem>.json.unreadable", and when that fails
// nothing is written. Answers the record the file holds afterwards (the current one when the edit wrote
// nothing). Write failures are logged ("failed to write model sidecar"); a record that does not encode
// (a projector path that is not UTF-8) is refused without a log line. Blocking file work.
std::expected<std::optional<ModelSidecar>, storage::IoError> update_sidecar(const std::filesystem::path& model_path,
                                                                         SidecarEdit edit);

// update_sidecar on the blocking pool; the form for code running on the async run time.
boost::asio::awaitable<std::expected<std::optional<ModelSidecar>, storage::IoError>> update_sidecar_async(
    std::filesystem::path model_path, SidecarEdit edit);

// Replaces the whole sidecar with `sidecar` (an update that ignores the current record).
std::expected<void, storage::IoError> write_sidecar(const std::filesystem::path& model_path,
                                                    const ModelSidecar& sidecar);

// ---- Ids ---------------------------------------------------------------------------------------------

// ASCII letters, digits, "-", "." and "_" kept, every other character (not byte) as "-", cut to 200 bytes.
std::string sanitize_stem(std::string_view text);

// The first model file, in directory order and then listing order, whose stem or sidecar "id" equals the
// id byte for byte; the stem test of a file comes first.
std::optional<std::filesystem::path> resolve_model_path(const ModelPlaces& places, std::string_view id);

// The sidecar says the model embeds a vision tower or names a projector that exists; else the head sniff.
bool model_supports_vision(const ModelPlaces& places, std::string_view id);

// ---- Deletion ----------------------------------------------------------------------------------------

namespace mmproj_lifecycle_lock {
// The one process-wide lock of whoever decides about a projector's life: the deletions here, and an
// install from fetching a model's projector until the model's sidecar names it. Guards no data.
runtime::AsyncMutex<>& LOCK();
}  // namespace mmproj_lifecycle_lock

using RunningModelPathCell = runtime::SharedRw<std::optional<std::string>>;
using LlamaServerChildCell = ChildCell;

// Deletes the model file and then, only when that succeeded, its tool template, its sidecar and its
// projector when no other sidecar names it. Does not touch a running server. Holds the projector lock
// (blocking) around the projector decision, so it must run off the io workers (on the blocking pool).
// A projector is removed only when it lies directly inside one of the places' directories.
std::expected<void, BackendError> delete_model_file(const ModelPlaces& places, std::string_view id);

// The same on the async run time, holding the projector lock for the whole run; first stops the owned
// llama-server when it serves this model and clears running_model_path.
boost::asio::awaitable<std::expected<void, BackendError>> delete_model_file_async(
    ModelPlaces places, std::string id, RunningModelPathCell running_model_path,
    LlamaServerChildCell llama_server_child);

// Some model file's sidecar names this projector (an equal path), or some sidecar in the model directories
// cannot be read (it might). `exclude` leaves one model file out.
bool mmproj_in_use_by_other(const ModelPlaces& places, const std::filesystem::path& mmproj_path,
                            const std::optional<std::filesystem::path>& exclude = std::nullopt);

// The entries of a folder (none when it cannot be read; stops at the first iteration error).
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir);

}  // namespace quorva::llm::server::sidecar
