#pragma once
// The image catalog as the window and the phones both use it: a search, a lookup of a file by its SHA-256,
// and the install of one file of one catalog version as an image model or a LoRA. An install is checked
// against the catalog here (prepare_install); the window then queues it (enqueue_install) and a phone queues
// it as a row it follows with its own progress frames (install_row).
//
// While the settings switch the catalog off, both doors are refused everything. The doors keep a few rules
// of their own (Door below): the window reads a missing model name from the model's details, and takes any
// file that looks like model weights for either kind; the phones' protocol fixed the stricter file-kind rule
// and the reasons it answers, and its search answer is cut to the limit even when the catalog sends more.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "civitai/asset.hpp"
#include "civitai/client.hpp"
#include "civitai/endpoints.hpp"
#include "config/settings.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "image/downloads_glue.hpp"
#include "image/image_backend_error.hpp"
#include "llm/endpoints.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::catalog {

// The window's log target: the search's and the enqueue's lines keep the window's names.
inline constexpr std::string_view kWindowTarget = "quorva_desktop_lib::ipc::commands::civitai";
inline constexpr std::uint32_t kSearchLimit = 20;

struct Context {
  runtime::SharedRw<config::DesktopSettings> settings;
  // The catalog's places; each call puts the live settings' search key on a copy.
  civitai::Endpoints civitai;
  llm::Endpoints hub;  // whose loopback rule the catalog's file downloads share
  // A file a live queue entry writes is never written beside it by a direct install.
  downloads::queue::QueueHandle download_queue;
  // The image side's places (the catalog's download origins).
  std::shared_ptr<image::ImageContext> image;
};

enum class Door { window, phone };

struct Error {
  enum class Kind {
    catalog_off,   // the settings switch the catalog off
    catalog,       // the catalog answered `catalog`
    no_such_file,  // the version lists no file of that id
    wrong_kind,    // the file's type does not fit the kind asked for
    // The download of a checked install:
    unusable_file,  // its address is off the catalog's hosts, or its name can't name a file
    refused,        // the file needs a signed-in account or its early access to end (a 401, a 403, the sign-in page)
    gone,           // the file isn't there (404, 410)
    storage,        // the disk: full, not writable, a path too long, the whole file not moved onto its target,
                    // or the file held by a queued download
    transfer,       // the connection, the server, a wrong digest, or a storage link lost or expired
    stopped,        // stopped before its file was in place (cancelled, or the program quitting)
  };
  Kind kind = Kind::catalog;
  civitai::client::CivitaiError catalog = civitai::client::CivitaiError::Network;
  // Why the catalog gave nothing usable, where the search's answer told (the window says it).
  std::optional<runtime::http::Cause> cause;
  // A failed download's class, the server's wait and what the server said, as a queued run's failure
  // carries them to the window.
  std::optional<downloads::types::Failure> failure;

  friend bool operator==(const Error&, const Error&) = default;
};

struct SearchRequest {
  std::string query;  // passed on unchanged
  std::vector<civitai::asset::CivitaiType> types;
  std::vector<std::string> base_models;  // trimmed here, blank ones dropped
  std::optional<std::string> sort;       // trimmed here; blank: the catalog's own order
  Door door = Door::window;
  // The window's count of type texts it was sent, for its log line (unknown ones included).
  std::size_t types_sent = 0;
};

boost::asio::awaitable<std::expected<std::vector<civitai::asset::CivitaiSearchHit>, Error>> search(
    const Context& context, SearchRequest request);

// None when the catalog knows no file with that digest.
boost::asio::awaitable<std::expected<std::optional<civitai::asset::CivitaiVersion>, Error>> version_by_hash(
    const Context& context, std::string sha256, Door door);

// The window's model page.
boost::asio::awaitable<std::expected<civitai::asset::CivitaiModelDetails, Error>> model_details(
    const Context& context, std::uint64_t model_id);

// Whether a catalog file type fits the kind. The window refuses training data, configs and negative
// embeddings, then takes model files for both kinds, LoRA-like files for a LoRA, VAE files for a model and
// checkpoints for both; the phone takes "model", "vae" or "checkpoint" for a model, and for a LoRA "lora",
// "lyco" or "locon", or a model file ("Model", "Pruned Model") of a version whose model is a LoRA, LoCon or
// LyCORIS (`model_type`, the version's model's type; empty when the catalog did not say), never training
// data, configs or negative embeddings. ASCII letters are compared without case.
bool file_kind_matches(std::string_view file_type, bool is_lora, Door door, std::string_view model_type = {});

// "civitai-<version>-<file>": the install's name in every window event and phone frame.
std::string install_id_of(std::uint64_t version_id, std::uint64_t file_id);

struct InstallRequest {
  std::uint64_t version_id = 0;
  std::uint64_t file_id = 0;
  bool is_lora = false;
  Door door = Door::window;
};

// A checked install: what to fetch, the sidecar's record, and where it goes (the settings as they were).
struct PreparedInstall {
  std::string install_id;
  image::downloads_glue::CivitaiDownloadSpec spec;
  image::downloads_glue::Context places;
};

// Where a catalog file goes and how it is fetched under the live settings (the catalog's switch aside): what
// a restored entry's job is built with.
boost::asio::awaitable<image::downloads_glue::Context> install_places(const Context& context);

// Asks the catalog for the version's recommended settings and for the version, and picks the file.
boost::asio::awaitable<std::expected<PreparedInstall, Error>> prepare_install(const Context& context,
                                                                              InstallRequest request);

// Whether the install's file is already in place as an install leaves it (its sidecar naming the version and
// the stated size): nothing is fetched again.
boost::asio::awaitable<bool> already_installed(const PreparedInstall& install);

// The window's install of a file a live row already fetches (a paused one resumed, a running one left to run;
// image_assets/queued_asset.hpp, take_up_for_window); kind none when the install is to queue its own.
boost::asio::awaitable<queued_rows::TakenRow> take_up_row(const Context& context, const PreparedInstall& install);

// The window's way: a queue entry, reported through `on_event`, kept in the state file across an exit.
boost::asio::awaitable<std::expected<std::string, image::ImageBackendError>> enqueue_install(
    const Context& context, PreparedInstall install, downloads::types::JobEventCallback on_event);

// A phone's download without a download queue (a context built without the state): direct, its progress
// through `on_progress`. The asset id, or why the download failed (one of the download's kinds above).
boost::asio::awaitable<std::expected<std::string, Error>> download_install(
    PreparedInstall install, downloads::types::JobEventCallback on_progress);

// The phones' way: a row of the download queue kept in its state file as the window's catalog rows are
// (image_assets/queued_asset.hpp), the one that already fetches the file or one of its own whose events
// `row_events` turns into the window's; the phone hears whole-percent progress through `on_progress`. A
// version already in place is not fetched again. The asset id, or how the row ended otherwise.
boost::asio::awaitable<std::expected<std::string, Error>> install_row(const Context& context, PreparedInstall install,
                                                                      downloads::types::JobEventCallback row_events,
                                                                      downloads::types::JobEventCallback on_progress);

// A direct download's failure as an install's error.
Error download_error(const image::downloads_glue::DirectError& error);

// The row name of an install: "model name · file name" (the file's name alone when the catalog named no model).
std::string row_name(const PreparedInstall& install);

}  // namespace quorva::operations::catalog
