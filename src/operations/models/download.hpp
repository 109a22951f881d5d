#pragma once
// The download half of a language-model install, for both doors: the reference check and install id, the
// target file, the refusal of a target another live download writes, the download itself with its
// progress, the "model_added" record of an installed file, and a download error in the install's own terms.
// Both doors run it through the download queue: the window's rows (queue_download) and a phone's
// (queue_phone_download), whose events the window turns into its rows and events and the phone follows with
// whole-percent progress. finalize_install (install.hpp) follows a complete file on both.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "downloads/types.hpp"
#include "llm/backend_error.hpp"
#include "llm/server/download.hpp"
#include "operations/models/install.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/channel.hpp"

namespace quorva::operations::models {

inline constexpr std::size_t kMaxModelRefBytes = 1024;

// A hub model reference that passed its check.
struct ModelReference {
  std::string model_ref;  // repository id, ":", file path (trimmed)
  std::string id;         // the install id: the queue entry, the job, the frames and events, the sidecar
  std::string name;       // the file path's last "/" segment
};

enum class InstallError {
  invalid_reference,  // the reference fails its check
  hub_disabled,       // the hub is switched off in the settings (the window's check)
  target_in_use,      // another live download writes the same file
  // A download error, by its kind.
  unreachable,
  model_not_found,
  load_failed,
  unsupported,
  too_large,
  pull_failed,  // the download reported an error of its own
  storage,      // the download failed on this computer (its disk, its folders, the file's move into place)
};

// The error's snake_case name ("invalid_reference", ..., "pull_failed"), for the log.
std::string_view to_string(InstallError error);

// Trimmed; 1 to 1,024 bytes without a control character; "<repository id>:<file path>" split at the first
// colon, both parts valid hub names. The rejoined reference, or none.
std::optional<std::string> validate_model_ref(std::string_view text);

// ASCII letters, digits, "-", "." and "_" kept, every other character one "-", cut to 200 bytes.
std::string sanitize_install_id(std::string_view model_ref);

// validate_model_ref with the reference's install id and file name; invalid_reference otherwise.
std::expected<ModelReference, InstallError> check_reference(std::string_view text);

// A download's (or an enqueue's) error in the install's terms.
InstallError install_error_of(const llm::BackendError& error);

// Where the model's file goes in the hub context's download folder (may create the default models folder:
// file work on the blocking pool); load_failed when the reference names no file.
boost::asio::awaitable<std::expected<std::filesystem::path, InstallError>> target_of(
    const llm::server::download::HubContext& hub, const ModelReference& reference);

// The install's file is in place at `target`: its sidecar names this install and the file's size. Such a
// model is not fetched again.
boost::asio::awaitable<bool> installed_in_place(std::filesystem::path target, const ModelReference& reference);

// A live queue entry writes `target` (two repositories' files of one name would share one part file).
boost::asio::awaitable<bool> target_in_use(const InstallContext& context, std::filesystem::path target);

// ---- the window: through the download queue ----

// Queues the model's download; a reference already queued keeps its one entry. target_in_use when another
// live entry writes the same file. The entry's events reach `on_event`. `sha256`: the file's digest as the
// hub's file list gives it, checked before the file is installed.
boost::asio::awaitable<std::expected<void, InstallError>> queue_download(
    const InstallContext& context, const ModelReference& reference,
    downloads::types::JobEventCallback on_event, llm::server::download::HubContext hub,
    std::optional<std::string> sha256 = std::nullopt);

// ---- a phone: a row of the queue ----

// How a phone's install came to follow a row: the row it added, or the live row of the same file that it
// joined. A phone's row finishes the install and announces it itself; the window's leaves that to the phone.
enum class PhoneQueued : std::uint8_t { added, joined_window_row, joined_phone_row };

// Queues the model's download as a row a phone started: kept in the state file with the door and the projector
// the phone named (so whoever resumes it, after a restart too, finishes it as that phone's install), its
// events reaching `on_event` and `follower` from its start. The live row of the same file is joined instead,
// `follower` following it; target_in_use when another live row writes the same file.
boost::asio::awaitable<std::expected<PhoneQueued, InstallError>> queue_phone_download(
    const InstallContext& context, const ModelReference& reference, downloads::types::JobEventCallback on_event,
    llm::server::download::HubContext hub, std::optional<std::string> projector_ref,
    downloads::types::JobEventCallback follower);

// A row a phone started, as the callback that finishes it is built (network::StateHandle::phone_model_row).
struct PhoneRow {
  std::string id;
  std::string model_ref;
  std::filesystem::path target;  // the job's
  std::optional<std::string> projector_ref;
  // Told once the finishing has ended: installed, or not (the file gone); may be empty.
  std::function<void(bool installed)> finished;
};

// What finishes a phone's install once its file is whole, whoever resumed its row: the projector the phone
// named fetched, the sidecar written, no test run, nothing activated, and every phone told ("model_added").
// The window is told by the caller. Blocking parts on the pool.
boost::asio::awaitable<std::expected<void, FinalizeError>> finish_phone_install(const InstallContext& context,
                                                                                std::string install_id,
                                                                                std::string model_ref,
                                                                                std::filesystem::path target,
                                                                                std::optional<std::string> projector_ref);

// Whole-percent progress reporting, as for a followed queue row.
using ProgressGate = queued_rows::ProgressGate;

// Told of each new whole percent, awaited before the next event is read.
using DownloadProgress = std::function<boost::asio::awaitable<void>(std::uint64_t downloaded, std::uint64_t total)>;

// ---- an install of a file the queue holds ----

// What an install through `door` makes of the queue's live row of the reference (queued_rows::take_up, in
// the live settings): the window resumes a paused row and is told of a waiting or running one; a phone
// follows either.
boost::asio::awaitable<queued_rows::TakenRow> take_up_queued(const InstallContext& context,
                                                             const ModelReference& reference, Door door);
// Follows a row a phone's install took up (or started) to its end, with whole-percent progress: complete;
// storage when a failure on this computer ended or paused it; else pull_failed when it fails, is cancelled or
// is paused again (the phone's request ends; the row waits for a Resume).
boost::asio::awaitable<std::expected<void, InstallError>> follow_queued(
    runtime::ChannelReceiver<downloads::types::JobEvent> events, DownloadProgress progress);

// ---- the installed file ----

// {"audio", "display_name", "kind": "llm", "model_id", "size_bytes", "thinking", "type": "model_added",
// "vision"}: the sidecar's id and flags (the install id and false without one), the file's size and its
// stem as the display name. Blocking file work.
nlohmann::json model_added_frame(const std::filesystem::path& model_path, std::string_view install_id);

// Tells every phone of the installed file ("model_added") and answers the frame sent.
boost::asio::awaitable<nlohmann::json> announce_added(const InstallContext& context, std::filesystem::path model_path,
                                                      std::string install_id);

}  // namespace quorva::operations::models
