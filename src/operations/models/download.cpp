/*
 * Takes a model reference from text to an installed model: checking it, queueing its download,
 * following the row and announcing the result. `check_reference` produces the `ModelReference`
 * that the later steps share, and its install id is the key under which a download is queued and
 * found again. The window queues through `queue_download`, while phones use
 * `queue_phone_download`, which stores the door and the projector with the row, and
 * `finish_phone_install` once the file is there. Backend and queue failures are narrowed to
 * `InstallError` on the way out, and file work goes through `runtime::blocking`.
 */
#include "operations/models/download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <variant>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "llm/hf.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/channel.hpp"

namespace quorva::operations::models {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hub = llm::server::download;
using nlohmann::json;
namespace queued_rows = ::quorva::operations::queued_rows;

// Accepts "repo:file", split at the first colon, and answers it without the surrounding blanks.
// The length limit applies after trimming, and a control character left inside refuses the text.
// Callers should keep the returned string and not their input, since ids are derived from it.
std::optional<std::string> validate_model_ref(std::string_view text) {
  const auto trimmed = diagnostics::text::trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxModelRefBytes || diagnostics::text::has_control(trimmed))
    return std::nullopt;
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto repo = trimmed.substr(0, colon);
  const auto file = trimmed.substr(colon + 1);
  if (file.empty() || !llm::hf::is_valid_repo_id(repo) || !llm::hf::is_valid_file_path(file)) return std::nullopt;
  std::string out(repo);
  out += ':';
  out += file;
  return out;
}

std::string sanitize_install_id(std::string_view model_ref) { return hub::install_id_for(model_ref); }

std::expected<ModelReference, InstallError> check_reference(std::string_view text) {
  auto valid = validate_model_ref(text);
  if (!valid) return std::unexpected(InstallError::invalid_reference);
  ModelReference out;
  out.model_ref = std::move(*valid);
  out.id = sanitize_install_id(out.model_ref);
  // The colon is certain to be there because validation passed. `file` is a view into
  // `out.model_ref`, so that string must not change until the name has been copied.
  const std::string_view file = std::string_view(out.model_ref).substr(out.model_ref.find(':') + 1);
  const auto slash = file.rfind('/');
  // Only the last path part becomes the name: "org/repo:sub/model.gguf" gives the file
  // "sub/model.gguf" and the name "model.gguf".
  out.name = std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
  return out;
}

std::string_view to_string(InstallError error) {
  switch (error) {
    case InstallError::invalid_reference: return "invalid_reference";
    case InstallError::hub_disabled: return "hub_disabled";
    case InstallError::target_in_use: return "target_in_use";
    case InstallError::unreachable: return "unreachable";
    case InstallError::model_not_found: return "model_not_found";
    case InstallError::load_failed: return "load_failed";
    case InstallError::unsupported: return "unsupported";
    case InstallError::too_large: return "too_large";
    case InstallError::pull_failed: return "pull_failed";
    case InstallError::storage: return "storage";
  }
  // The switch has no default and names its cases one by one; this line answers for a value
  // outside them.
  return "load_failed";
}

// Several backend kinds share one answer: a backend that is not configured counts as unreachable,
// and internal errors end up as `load_failed`. A caller that needs a finer reading of an internal
// error must look at its detail first, as `queue_download` does.
InstallError install_error_of(const llm::BackendError& error) {
  using Kind = llm::BackendError::Kind;
  switch (error.kind) {
    case Kind::not_configured:
    case Kind::unreachable: return InstallError::unreachable;
    case Kind::model_not_found: return InstallError::model_not_found;
    case Kind::unsupported: return InstallError::unsupported;
    case Kind::too_large: return InstallError::too_large;
    case Kind::model_load_failed:
    case Kind::internal: break;
  }
  return InstallError::load_failed;
}

// Answers where the download would be written without queueing anything. A job that cannot be
// built comes back as the mapped backend error.
asio::awaitable<std::expected<fs::path, InstallError>> target_of(const hub::HubContext& context,
                                                                 const ModelReference& reference) {
  // The same builder as the download's own, so the target is the file the job writes.
  auto built = co_await runtime::blocking([&] { return hub::build_gguf_job(reference.model_ref, reference.id, context); });
  if (!built) co_return std::unexpected(install_error_of(built.error()));
  co_return built->target_path();
}

asio::awaitable<bool> installed_in_place(fs::path target, const ModelReference& reference) {
  co_return co_await runtime::blocking(
      [&] { return hub::adopt_installed_file(reference.model_ref, target, std::nullopt, std::nullopt); });
}

asio::awaitable<bool> target_in_use(const InstallContext& context, fs::path target) {
  // Without a queue no queued job can be writing the file, so the answer is no.
  if (!context.download_queue) co_return false;
  co_return co_await downloads::queue::target_in_use(context.download_queue, std::move(target));
}

asio::awaitable<std::expected<void, InstallError>> queue_download(const InstallContext& context,
                                                                  const ModelReference& reference,
                                                                  downloads::types::JobEventCallback on_event,
                                                                  hub::HubContext hub_context,
                                                                  std::optional<std::string> sha256) {
  auto queued =
      co_await hub::enqueue_gguf_download(context.download_queue, reference.model_ref, std::move(on_event),
                                          std::move(hub_context), std::move(sha256));
  if (queued) co_return std::expected<void, InstallError>{};
  const auto& error = queued.error();
  // A target conflict arrives as an internal error recognisable only by its detail text. It has to
  // be picked out before the general mapping, which would report it as `load_failed`.
  if (error.kind == llm::BackendError::Kind::internal && error.detail == hub::kTargetInUse)
    co_return std::unexpected(InstallError::target_in_use);
  co_return std::unexpected(install_error_of(error));
}

namespace {

// The phones' install maps many download errors to one reason: the log keeps what happened.
InstallError logged(const ModelReference& reference, const llm::BackendError& error, InstallError mapped) {
  diagnostics::log::warn("quorva_desktop_lib::network::bridge::handlers::models", "bridge install: hub download failed",
                         {{"install_id", reference.id},
                          {"error", to_string(mapped)},
                          {"code", error.code()},
                          {"detail", error.text()}});
  return mapped;
}

}  // namespace

// Builds the job itself, unlike `queue_download`, so that the facts needed to resume a phone's
// install are stored with the row. The answer tells the caller whether its row is new or whether
// it joined one already queued, and from which door that one came.
asio::awaitable<std::expected<PhoneQueued, InstallError>> queue_phone_download(
    const InstallContext& context, const ModelReference& reference, downloads::types::JobEventCallback on_event,
    hub::HubContext hub_context, std::optional<std::string> projector_ref, downloads::types::JobEventCallback follower) {
  // The target path may create the default models directory: file work, off the run time's threads.
  auto job = co_await runtime::blocking([&] { return hub::build_gguf_job(reference.model_ref, reference.id, hub_context); });
  if (!job) co_return std::unexpected(logged(reference, job.error(), install_error_of(job.error())));
  // Filled in before `persist` is built, because the facts are moved into it there.
  downloads::persistence::PausedEntry facts;
  facts.door = std::string(downloads::persistence::kPhoneDoor);
  facts.mmproj_ref = std::move(projector_ref);
  downloads::queue::PersistInfo persist{reference.model_ref, std::string(hub::kQueueKind), std::move(facts)};
  // The built job is moved into shared ownership, so `job` must not be read after this line.
  std::shared_ptr<const downloads::job::DownloadJob> shared = std::make_shared<hub::GgufHfJob>(std::move(*job));
  const auto added = co_await downloads::queue::enqueue_persisted(context.download_queue, reference.id, std::move(shared),
                                                                  std::move(on_event), std::move(persist),
                                                                  std::move(follower));
  using Kind = downloads::queue::EnqueueResult::Kind;
  if (added.kind == Kind::target_in_use) co_return std::unexpected(InstallError::target_in_use);
  if (added.kind == Kind::added) co_return PhoneQueued::added;
  // What remains is a row that already existed under this install id; the door recorded on it
  // decides which kind of joining is reported. Any door other than the phones' counts as the
  // window's.
  co_return added.existing_door == downloads::persistence::kPhoneDoor ? PhoneQueued::joined_phone_row
                                                                     : PhoneQueued::joined_window_row;
}

// Finalizes first and announces only when that succeeded, so phones are never told here of a model
// whose install failed to complete.
asio::awaitable<std::expected<void, FinalizeError>> finish_phone_install(const InstallContext& context,
                                                                         std::string install_id, std::string model_ref,
                                                                         fs::path target,
                                                                         std::optional<std::string> projector_ref) {
  Finalize request;
  request.door = Door::phone;
  // The id and the target are copied because the announcement below needs them again; the two
  // references are moved since this is their last use.
  request.install_id = install_id;
  request.model_ref = std::move(model_ref);
  request.target = target;
  request.projector_ref = std::move(projector_ref);
  const auto done = co_await finalize_install(context, std::move(request));
  if (!done) co_return std::unexpected(done.error());
  const auto added = co_await announce_added(context, std::move(target), std::move(install_id));
  // The record is read back from the frame that was sent, which always holds both fields. The size
  // is cut to whole units of 1024 * 1024 bytes: 5000000000 bytes are logged as 4768.
  diagnostics::log::info("quorva_desktop_lib::network::bridge::handlers::models", "bridge: model_added broadcast sent",
                         {{"id_len", added["model_id"].get_ref<const std::string&>().size()},
                          {"size_mb", added["size_bytes"].get<std::uint64_t>() / (1024 * 1024)}});
  co_return std::expected<void, FinalizeError>{};
}

// Passes on a row already queued for this reference, if `take_up` finds one, to the door that is
// asking.
asio::awaitable<queued_rows::TakenRow> take_up_queued(const InstallContext& context, const ModelReference& reference,
                                                      Door door) {
  config::DesktopSettings settings;
  // Without a settings cell the defaults are used. The read guard ends with this block, so the
  // settings are not locked while the queue is awaited.
  if (context.settings) {
    auto live = co_await context.settings->read();
    settings = *live;
  }
  const auto asking = door == Door::window ? queued_rows::Door::window : queued_rows::Door::phone;
  co_return co_await queued_rows::take_up(context.download_queue, reference.id, std::move(settings), asking);
}

// Waits until the row ends and reduces the outcome to three answers: completed, a failure on this
// computer, or a failed pull. An end that carries no failure and did not complete also counts as a
// failed pull.
asio::awaitable<std::expected<void, InstallError>> follow_queued(
    runtime::ChannelReceiver<downloads::types::JobEvent> events, DownloadProgress progress) {
  const auto end = co_await queued_rows::follow_to_end(std::move(events), std::move(progress));
  if (end.completed()) co_return std::expected<void, InstallError>{};
  // A failure on this computer is told as such, not as the hub's.
  if (end.failure && downloads::types::on_this_computer(end.failure->kind))
    co_return std::unexpected(InstallError::storage);
  co_return std::unexpected(InstallError::pull_failed);
}

// Describes an installed file for the phones and still gives a full frame when facts are missing.
// It reads the disk, so it is called through `blocking`.
json model_added_frame(const fs::path& model_path, std::string_view install_id) {
  std::error_code ec;
  const auto size = fs::file_size(model_path, ec);
  // An unreadable size is sent as 0 and does not stop the announcement.
  const std::uint64_t size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  const auto sidecar = llm::server::sidecar::read_sidecar(model_path);
  // The sidecar's own id wins over the install id, which only stands in when there is no sidecar.
  std::string model_id = sidecar ? sidecar->id : std::string(install_id);
  // The name the model lists under, here and on the phones' list: the model's whole name, not its stem.
  std::string display = llm::server::scan::describe_model(model_path, sidecar).name;
  // Must come before the id is moved into the frame below, since it copies it.
  if (display.empty()) display = model_id;
  bool vision = false;
  if (sidecar) {
    vision = sidecar->vision_embedded;
    std::error_code missing;
    // A separate projector counts only while its file exists, and it is looked for only when
    // vision is not built into the model. The error code overload turns a failed check into false
    // where the other one would throw.
    if (!vision && sidecar->mmproj_path) vision = fs::exists(*sidecar->mmproj_path, missing);
  }
  json frame = json::object();
  // False both without a sidecar and when the sidecar leaves the question open; `thinking` below
  // follows the same rule.
  frame["audio"] = sidecar ? sidecar->audio_supported.value_or(false) : false;
  frame["display_name"] = std::move(display);
  frame["kind"] = "llm";
  frame["model_id"] = std::move(model_id);
  frame["size_bytes"] = size_bytes;
  frame["thinking"] = sidecar ? sidecar->thinking_supported.value_or(false) : false;
  frame["type"] = "model_added";
  frame["vision"] = vision;
  return frame;
}

// Sends the frame and also returns it, so the caller can log or reuse exactly what the phones were
// sent. The result of the send is ignored: a message that reaches nobody does not undo the
// install.
asio::awaitable<json> announce_added(const InstallContext& context, fs::path model_path, std::string install_id) {
  auto added = co_await runtime::blocking([&] { return model_added_frame(model_path, install_id); });
  (void)context.phones.send(added);
  co_return added;
}

}  // namespace quorva::operations::models
