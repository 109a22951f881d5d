/*
 * Searches the model catalog, looks up versions and models, and installs a chosen file, for the
 * window and for phones (the two doors). The lookups and prepare_install first copy the live
 * settings and stop with catalog_off while the catalog is switched off. An install has two steps:
 * prepare_install checks the file against the catalog and gathers a PreparedInstall, which then
 * goes to download_install, install_row or enqueue_install. install_row runs through the download
 * queue and falls back to a direct download when there is none; both of these skip the transfer
 * for a file already in place. download_error sorts transfer failures into the kinds that callers
 * see.
 */
#include "operations/catalog.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "civitai/catalog.hpp"
#include "civitai/sidecar.hpp"
#include "civitai/version_select.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "operations/image_assets/queued_asset.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::catalog {
namespace {
namespace asio = boost::asio;
namespace cv = quorva::civitai;
namespace log = diagnostics::log;
using cv::client::CivitaiError;

Error catalog_error(CivitaiError error) { return Error{Error::Kind::catalog, error}; }

// True for a missing text as well as for one that holds nothing but whitespace.
bool blank(const std::optional<std::string>& text) { return !text || diagnostics::text::trim(*text).empty(); }

// Changes A to Z alone, whatever the locale, so the bytes of non-ASCII characters pass through as
// they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The live settings, or none while the catalog is switched off (for both doors: the switch keeps the
// desktop off the catalog whoever asks).
asio::awaitable<std::optional<config::DesktopSettings>> live_settings_if_on(const Context& context) {
  config::DesktopSettings settings;
  {
    auto guard = co_await context.settings->read();
    // Copied inside this scope so that the read guard is gone before the function returns: callers
    // go on to wait for the network and must not hold up a writer of the settings meanwhile.
    settings = *guard;
  }
  if (!settings.civitai_api_enabled) co_return std::nullopt;
  co_return settings;
}

// A key that is missing or empty in the settings leaves the search key of the context's own
// endpoints in force.
cv::Endpoints places_of(const Context& context, const config::DesktopSettings& settings) {
  cv::Endpoints endpoints = context.civitai;
  if (settings.civitai_search_key && !settings.civitai_search_key->empty())
    endpoints.search_key = *settings.civitai_search_key;
  return endpoints;
}

image::downloads_glue::Context places_for(const Context& context, config::DesktopSettings settings) {
  image::downloads_glue::Context places;
  // Must come before the settings are moved on the next line, since it reads the search key from
  // them.
  places.civitai = places_of(context, settings);
  places.settings = std::move(settings);
  places.hub = context.hub;
  places.image = context.image;
  // Loopback http for the file exactly when the hub or the catalog allows it (tests only).
  places.downloads.allow_loopback_http = context.hub.allow_loopback_http || places.civitai.allow_loopback_http;
  return places;
}

// Marks every file of the versions with the kinds it is installed as, found as an install would find it in
// place (catalog_file_installed): the window shows such a file as installed before anyone clicks Install.
// Blocking.
void mark_installed(const image::downloads_glue::Context& places, std::span<cv::asset::CivitaiVersion> versions) {
  for (auto& version : versions) {
    for (auto& file : version.files) {
      // Sets an empty list, so that a file checked and found nowhere differs from one that was not
      // checked, whose installed_as has no value.
      file.installed_as.emplace();
      // Both kinds are tried because one file can be in place as either or both; in the latter
      // case the list reads "model", "lora".
      for (const bool is_lora : {false, true}) {
        image::downloads_glue::CivitaiDownloadSpec spec;
        spec.file_name = file.name;
        spec.download_url = file.download_url;
        spec.version_id = version.id;
        spec.is_lora = is_lora;
        spec.size_bytes = file.size_bytes;
        // When no job can be built for a kind, the file counts as not installed as that kind and
        // the loop goes on: marking has no failure to report.
        const auto job = image::downloads_glue::build_civitai_job(places, spec);
        if (job && image::downloads_glue::catalog_file_installed(**job, file.size_bytes))
          file.installed_as->push_back(is_lora ? "lora" : "model");
      }
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<cv::asset::CivitaiSearchHit>, Error>> search(const Context& context,
                                                                                       SearchRequest request) {
  const auto settings = co_await live_settings_if_on(context);
  if (!settings) co_return std::unexpected(Error{Error::Kind::catalog_off});
  // Base models are trimmed and blank ones dropped: " A " and "  " leave the single entry "A". A
  // blank sort likewise counts as no sort at all.
  std::vector<std::string> bases;
  for (const auto& b : request.base_models) {
    const auto t = diagnostics::text::trim(b);
    if (!t.empty()) bases.emplace_back(t);
  }
  std::optional<std::string> sort;
  if (request.sort) {
    const auto t = diagnostics::text::trim(*request.sort);
    if (!t.empty()) sort = std::string(t);
  }
  // Logs how long the query is, not what it says.
  if (request.door == Door::window)
    log::info(kWindowTarget, "civitai_search ipc",
              {{"query_len", request.query.size()},
               {"types_count", request.types_sent},
               {"base_models", nlohmann::json(bases).dump()},
               {"sort", sort.value_or("")}});
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto endpoints = places_of(context, *settings);
  auto hits = co_await cv::catalog::search(std::move(request.query), std::move(request.types), std::move(bases),
                                           std::move(sort), kSearchLimit, std::move(endpoints));
  if (!hits) {
    auto error = catalog_error(hits.error().error);
    error.cause = hits.error().cause;
    co_return std::unexpected(std::move(error));
  }
  // The phones' protocol promises the cap even when the catalog ignores the limit asked of it.
  if (request.door == Door::phone && hits->size() > kSearchLimit) hits->resize(kSearchLimit);
  co_return std::move(*hits);
}

asio::awaitable<std::expected<std::optional<cv::asset::CivitaiVersion>, Error>> version_by_hash(const Context& context,
                                                                                                std::string sha256,
                                                                                                Door door) {
  const auto settings = co_await live_settings_if_on(context);
  if (!settings) co_return std::unexpected(Error{Error::Kind::catalog_off});
  auto endpoints = places_of(context, *settings);
  auto version = co_await cv::version_select::version_by_hash(sha256, std::move(endpoints));
  if (!version) {
    // An unknown digest is an answer, not a failure.
    if (version.error() == CivitaiError::NotFound) co_return std::nullopt;
    co_return std::unexpected(catalog_error(version.error()));
  }
  // The phones' frames stay as their protocol has them.
  if (door == Door::window && *version) {
    const auto places = places_for(context, *settings);
    // Looking for installed files blocks, so it goes through runtime::blocking. The span covers
    // the one version inside the optional, which the condition above has shown to be there.
    co_await runtime::blocking([&] { mark_installed(places, std::span(&**version, 1)); });
  }
  co_return std::move(*version);
}

asio::awaitable<std::expected<cv::asset::CivitaiModelDetails, Error>> model_details(const Context& context,
                                                                                   std::uint64_t model_id) {
  const auto settings = co_await live_settings_if_on(context);
  if (!settings) co_return std::unexpected(Error{Error::Kind::catalog_off});
  auto endpoints = places_of(context, *settings);
  auto details = co_await cv::version_select::model_details(model_id, std::move(endpoints));
  if (!details) {
    auto error = catalog_error(details.error().error);
    error.cause = details.error().cause;
    co_return std::unexpected(std::move(error));
  }
  // Unlike version_by_hash, this function is not told the door, so the versions are marked whoever
  // asks.
  const auto places = places_for(context, *settings);
  co_await runtime::blocking([&] { mark_installed(places, details->versions); });
  co_return std::move(*details);
}

// Judges by words found anywhere in the lowered type text. For a phone's LoRA, a file of type
// "Model" passes when the model's type is "LORA" and is refused when it is "Checkpoint". The
// window does not look at the model's type: there a "Model" file passes as either kind.
bool file_kind_matches(std::string_view file_type, bool is_lora, Door door, std::string_view model_type) {
  const std::string t = lower_ascii(file_type);
  auto has = [&t](std::string_view needle) { return t.find(needle) != std::string::npos; };
  const bool not_weights = has("training") || has("config") || has("negative");
  if (door == Door::phone) {
    if (!is_lora) return has("model") || has("vae") || has("checkpoint");
    if (not_weights) return false;
    if (has("lora") || has("lyco") || has("locon")) return true;
    // The catalog types a LoRA's weights "Model" like any other model's: the model's own type tells.
    const std::string m = lower_ascii(model_type);
    const bool lora_model = m.find("lora") != std::string::npos || m.find("lyco") != std::string::npos ||
                            m.find("locon") != std::string::npos;
    return lora_model && has("model");
  }
  // Tested before the words for weights, so that a type naming both, such as "Training Model", is
  // refused.
  if (not_weights) return false;
  if (has("model")) return true;
  // A VAE file passes here just for is_lora false; asked for as a LoRA, type "VAE" matches none of
  // the words and is refused.
  if (is_lora ? (has("lora") || has("lyco") || has("locon")) : has("vae")) return true;
  return has("checkpoint");
}

// Version 12 with file 34 gives "civitai-12-34". The dash between the numbers keeps that apart
// from version 1 with file 234.
std::string install_id_of(std::uint64_t version_id, std::uint64_t file_id) {
  return "civitai-" + std::to_string(version_id) + "-" + std::to_string(file_id);
}

// Gathers what an install needs without fetching the file itself. One copy of the settings serves
// the catalog requests and the places, so a change of settings halfway through does not mix two
// states in one install.
asio::awaitable<std::expected<PreparedInstall, Error>> prepare_install(const Context& context,
                                                                       InstallRequest request) {
  auto settings = co_await live_settings_if_on(context);
  if (!settings) co_return std::unexpected(Error{Error::Kind::catalog_off});
  const auto endpoints = places_of(context, *settings);
  // A failure here ends the install, unlike the lookup of the model's name further down, which may
  // fail without harm.
  auto recommended = co_await cv::sidecar::aggregate_recommended_settings(request.version_id, endpoints);
  if (!recommended) co_return std::unexpected(catalog_error(recommended.error()));
  auto version = co_await cv::version_select::fetch_version(request.version_id, endpoints);
  if (!version) co_return std::unexpected(catalog_error(version.error()));
  const auto file = std::find_if(version->files.begin(), version->files.end(),
                                 [&](const cv::asset::CivitaiFile& f) { return f.id == request.file_id; });
  // The two ids come from the request separately, so the file may belong to some other version;
  // the iterator must not be read before this check.
  if (file == version->files.end()) co_return std::unexpected(Error{Error::Kind::no_such_file});
  // A missing model type is passed as empty text. A phone's LoRA then passes only if the file's
  // own type names it as one.
  if (!file_kind_matches(file->type, request.is_lora, request.door, version->model_type.value_or("")))
    co_return std::unexpected(Error{Error::Kind::wrong_kind});

  PreparedInstall install;
  install.install_id = install_id_of(request.version_id, request.file_id);
  auto& spec = install.spec;
  spec.file_name = file->name;
  spec.download_url = file->download_url;
  spec.version_id = request.version_id;
  // Zero stands for a version without a model id, and the name lookup below is skipped for it.
  spec.model_id = version->model_id.value_or(0);
  if (!blank(version->base_model)) spec.base_model = version->base_model;
  // A phone's install makes no further request for a missing name and leaves it unset; only the
  // window's install goes on to ask the catalog.
  if (request.door == Door::phone) {
    if (!blank(version->model_name)) spec.model_name = version->model_name;
  } else {
    spec.model_name = version->model_name;
    if (!spec.model_name && spec.model_id != 0) {
      // The name only labels the sidecar: a failed lookup leaves it out.
      auto details = co_await cv::version_select::model_details(spec.model_id, endpoints);
      if (details && !diagnostics::text::trim(details->name).empty()) spec.model_name = details->name;
    }
  }
  spec.recommended = std::move(*recommended);
  spec.is_lora = request.is_lora;
  // What the installed file must be: its SHA-256, else its CRC-32, else its size.
  spec.sha256 = file->sha256_hex;
  spec.crc32 = file->crc32_hex;
  spec.size_bytes = file->size_bytes;
  spec.file_id = request.file_id;

  // The settings are moved away here, so this has to stay the last use of them.
  install.places = places_for(context, std::move(*settings));
  co_return install;
}

// Reads the settings without looking at the catalog switch, so it yields places while the catalog
// is off too.
asio::awaitable<image::downloads_glue::Context> install_places(const Context& context) {
  config::DesktopSettings settings;
  {
    auto guard = co_await context.settings->read();
    settings = *guard;
  }
  co_return places_for(context, std::move(settings));
}

// False also covers a job that could not be built, so it does not tell the caller that the install
// is valid.
asio::awaitable<bool> already_installed(const PreparedInstall& install) {
  auto job = image::downloads_glue::build_civitai_job(install.places, install.spec);
  if (!job) co_return false;
  co_return co_await runtime::blocking(
      [&] { return image::downloads_glue::catalog_file_installed(**job, install.spec.size_bytes); });
}

// An empty TakenRow comes back both when there is no queue and when no job can be built; the
// caller cannot tell the two apart.
asio::awaitable<queued_rows::TakenRow> take_up_row(const Context& context, const PreparedInstall& install) {
  if (!context.download_queue) co_return queued_rows::TakenRow{};
  auto job = image::downloads_glue::build_civitai_job(install.places, install.spec);
  if (!job) co_return queued_rows::TakenRow{};
  co_return co_await image_assets::take_up_for_window(context.download_queue, **job, install.places.settings);
}

// Hands the queue on as it is, without install_row's fallback for a missing one, and passes the
// backend's error through instead of mapping it to an Error.
asio::awaitable<std::expected<std::string, image::ImageBackendError>> enqueue_install(
    const Context& context, PreparedInstall install, downloads::types::JobEventCallback on_event) {
  co_return co_await image::downloads_glue::enqueue_civitai_asset(context.download_queue, std::move(install.places),
                                                                  std::move(install.spec), std::move(on_event));
}

asio::awaitable<std::expected<std::string, Error>> download_install(PreparedInstall install,
                                                                     downloads::types::JobEventCallback on_progress) {
  // A version already in place is not fetched again.
  if (co_await already_installed(install)) {
    // The job is built again just for its target path. The answer is the file name without its
    // last extension: a target "loras/style.safetensors" gives "style". Should the build fail,
    // control goes on to the download.
    if (auto job = image::downloads_glue::build_civitai_job(install.places, install.spec))
      co_return (*job)->target_path().stem().string();
  }
  auto installed = co_await image::downloads_glue::download_civitai_asset(std::move(install.places),
                                                                          std::move(install.spec),
                                                                          std::move(on_progress));
  if (!installed) co_return std::unexpected(download_error(installed.error()));
  co_return std::move(*installed);
}

asio::awaitable<std::expected<std::string, Error>> install_row(const Context& context, PreparedInstall install,
                                                               downloads::types::JobEventCallback row_events,
                                                               downloads::types::JobEventCallback on_progress) {
  using Result = std::expected<std::string, Error>;
  // Without a queue there is no row, so row_events is dropped and on_progress alone follows the
  // transfer.
  if (!context.download_queue)
    co_return co_await download_install(std::move(install), std::move(on_progress));
  auto job = image::downloads_glue::build_civitai_job(install.places, install.spec);
  // Build failures have to be reported here, since already_installed would merely answer false for
  // them.
  if (!job) co_return Result(std::unexpect, download_error(job.error()));
  if (co_await already_installed(install)) co_return Result((*job)->target_path().stem().string());
  // Borrows context, install and row_events from this coroutine, so it must not be kept beyond the
  // await of install_as_row. It passes the places and the spec without moving them: that call is
  // given install.places.settings too, and a second run of the lambda would still need both. The
  // row's events and the follower stay separate callbacks.
  image_assets::EnqueueRow enqueue = [&](downloads::types::JobEventCallback follower)
      -> asio::awaitable<std::expected<std::string, image::ImageBackendError>> {
    co_return co_await image::downloads_glue::enqueue_civitai_asset(context.download_queue, install.places,
                                                                    install.spec, row_events, std::move(follower));
  };
  auto ended = co_await image_assets::install_as_row(context.download_queue, **job, install.places.settings,
                                                     std::move(enqueue), std::move(on_progress));
  if (!ended) co_return Result(std::unexpect, download_error(ended.error()));
  co_return std::move(*ended);
}

// The tests run from the most telling to the least: a backend error has its own mapping, then a
// failure on this computer, then the stated cause, then the download error's kind. What none of
// them claims stays a transfer failure. A backend error returns without failure details.
Error download_error(const image::downloads_glue::DirectError& error) {
  using Kind = Error::Kind;
  if (const auto* built = std::get_if<image::ImageBackendError>(&error)) {
    switch (built->kind()) {
      case image::ImageBackendError::Kind::InvalidInput: return Error{Kind::unusable_file};
      case image::ImageBackendError::Kind::Network: return Error{Kind::transfer};
      case image::ImageBackendError::Kind::Cancelled: return Error{Kind::stopped};
      default: return Error{Kind::storage};
    }
  }
  namespace types = downloads::types;
  const auto& download = std::get<types::DownloadError>(error);
  Error out{Kind::transfer};
  // Filled in before the sorting below, so that whichever return is taken carries the details.
  out.failure = types::Failure{download.failure_class(), download.retry_after_secs(), 0, download.cause()};
  out.failure->kind = download.kind();
  // A failure on this computer (the disk, the folders, the finished file's move onto its target) is the disk's.
  if (download.failure_class() == types::FailureClass::DiskFull || types::on_this_computer(download.kind())) {
    out.kind = Kind::storage;
    return out;
  }
  // The cause decides before the kind. Kind Unauthorized with cause LinkExpired stays transfer,
  // while the same kind with cause None goes on to the tests below and becomes refused.
  switch (download.cause()) {
    case types::FailureCause::SignInRequired:
    case types::FailureCause::EarlyAccess:
    case types::FailureCause::NotAllowed: out.kind = Kind::refused; return out;
    case types::FailureCause::NotFound: out.kind = Kind::gone; return out;
    // A new request to the catalog hands out a fresh link: the file itself is there to be had.
    case types::FailureCause::LinkExpired: return out;
    case types::FailureCause::None: break;
  }
  using K = types::DownloadError::Kind;
  if (download.kind() == K::Unauthorized) out.kind = Kind::refused;
  if (download.kind() == K::NotFound) out.kind = Kind::gone;
  if (download.kind() == K::InvalidInput) out.kind = Kind::unusable_file;
  return out;
}

// Hands over both names because prepare_install may have left the model's name unset.
std::string row_name(const PreparedInstall& install) {
  return image::downloads_glue::catalog_row_name(install.spec.model_name, install.spec.file_name);
}

}  // namespace quorva::operations::catalog
