#include "ipc/commands/civitai.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "civitai/asset.hpp"
#include "civitai/catalog.hpp"
#include "civitai/sidecar.hpp"
#include "civitai/version_select.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/downloads_glue.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/common.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::civitai {
namespace {
namespace asio = boost::asio;
namespace cv = quorva::civitai;
namespace asset_events = images::asset_events;
using cv::client::CivitaiError;

constexpr std::uint32_t kSearchLimit = 20;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The live settings when the catalog is switched on.
asio::awaitable<std::optional<config::DesktopSettings>> enabled_settings(state::AppState& s) {
  auto settings = co_await settings_snapshot(s);
  if (!settings.civitai_api_enabled) co_return std::nullopt;
  co_return settings;
}

asio::awaitable<Outcome> search(CommandServices services, std::shared_ptr<state::AppState> s, std::string query,
                                std::vector<std::string> types, std::optional<std::vector<std::string>> base_models,
                                std::optional<std::string> sort) {
  const auto settings = co_await enabled_settings(*s);
  if (!settings) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto kinds = cv::asset::kinds_from_texts(types);
  std::vector<std::string> bases;
  for (const auto& b : base_models.value_or(std::vector<std::string>{})) {
    const auto t = diagnostics::text::trim(b);
    if (!t.empty()) bases.emplace_back(t);
  }
  std::optional<std::string> cleaned_sort;
  if (sort) {
    const auto t = diagnostics::text::trim(*sort);
    if (!t.empty()) cleaned_sort = std::string(t);
  }
  log::info(kTarget, "civitai_search ipc",
            {{"query_len", query.size()},
             {"types_count", types.size()},
             {"base_models", nlohmann::json(bases).dump()},
             {"sort", cleaned_sort.value_or("")}});
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto endpoints = images::catalog_endpoints(services, *settings);
  auto hits = co_await cv::catalog::search(std::move(query), std::move(kinds), std::move(bases), cleaned_sort,
                                           kSearchLimit, std::move(endpoints));
  if (!hits) co_return std::unexpected(ipc_error_for(hits.error()));
  co_return images::list_json(*hits);
}

asio::awaitable<Outcome> model(CommandServices services, std::shared_ptr<state::AppState> s, std::uint64_t model_id) {
  const auto settings = co_await enabled_settings(*s);
  if (!settings) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto endpoints = images::catalog_endpoints(services, *settings);
  auto details = co_await cv::version_select::model_details(model_id, std::move(endpoints));
  if (!details) co_return std::unexpected(ipc_error_for(details.error()));
  co_return cv::asset::command_json(*details);
}

asio::awaitable<Outcome> version_by_hash(CommandServices services, std::shared_ptr<state::AppState> s,
                                         std::string sha256) {
  const auto settings = co_await enabled_settings(*s);
  if (!settings) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto endpoints = images::catalog_endpoints(services, *settings);
  auto version = co_await cv::version_select::version_by_hash(sha256, std::move(endpoints));
  if (!version) {
    if (version.error() == CivitaiError::NotFound) co_return "null";
    co_return std::unexpected(ipc_error_for(version.error()));
  }
  if (!*version) co_return "null";
  co_return cv::asset::command_json(**version);
}

asio::awaitable<void> enqueue_task(CommandServices services, std::shared_ptr<runtime::AppHandle> app,
                                   std::shared_ptr<state::AppState> state, config::DesktopSettings settings,
                                   image::downloads_glue::CivitaiDownloadSpec spec, std::string install_id) {
  const auto names = asset_events::EventNames::for_kind(spec.is_lora);
  // A catalog install never starts the face-anchor weight installs.
  asset_events::CallbackOptions options{app, install_id, names, kTarget, "civitai write failure classified", {}};
  auto context = images::download_context(services, std::move(settings));
  context.downloads.allow_loopback_http = context.downloads.allow_loopback_http || context.civitai.allow_loopback_http;
  auto callback = asset_events::make_callback(std::move(options));
  auto queued = co_await image::downloads_glue::enqueue_civitai_asset(state->download_queue, std::move(context),
                                                                      std::move(spec), std::move(callback));
  if (queued) co_return;
  log::warn(kTarget, "civitai asset enqueue failed", {{"reason", queued.error().token()}});
  asset_events::emit_enqueue_failed(app, names, install_id, queued.error().token());
}

asio::awaitable<Outcome> install_civitai_inner(CommandServices services, std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> s, std::uint64_t version_id,
                                               std::uint64_t file_id, bool is_lora) {
  auto settings = co_await enabled_settings(*s);
  if (!settings) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto endpoints = images::catalog_endpoints(services, *settings);
  auto recommended = co_await cv::sidecar::aggregate_recommended_settings(version_id, endpoints);
  if (!recommended) co_return std::unexpected(ipc_error_for(recommended.error()));
  auto version = co_await cv::version_select::fetch_version(version_id, endpoints);
  if (!version) co_return std::unexpected(ipc_error_for(version.error()));
  const cv::asset::CivitaiFile* file = nullptr;
  for (const auto& f : version->files)
    if (f.id == file_id) file = &f;
  if (file == nullptr || !civitai_file_kind_matches(file->type, is_lora))
    co_return std::unexpected(IpcError::Kind::invalid_input);

  image::downloads_glue::CivitaiDownloadSpec spec;
  spec.file_name = file->name;
  spec.download_url = file->download_url;
  spec.version_id = version_id;
  spec.model_id = version->model_id.value_or(0);
  if (version->base_model && !diagnostics::text::trim(*version->base_model).empty())
    spec.base_model = version->base_model;
  spec.model_name = version->model_name;
  if (!spec.model_name && spec.model_id != 0) {
    // The name only labels the sidecar: a failed lookup leaves it out.
    auto details = co_await cv::version_select::model_details(spec.model_id, endpoints);
    if (details && !diagnostics::text::trim(details->name).empty()) spec.model_name = details->name;
  }
  spec.recommended = std::move(*recommended);
  spec.is_lora = is_lora;

  std::string install_id = "civitai-" + std::to_string(version_id) + "-" + std::to_string(file_id);
  log::info(kTarget, "civitai asset download enqueued", {{"id_len", install_id.size()}});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, enqueue_task(services, app, s, std::move(*settings), std::move(spec), install_id),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "civitai asset enqueue failed", {{"error", std::string(ex.what())}});
                   }
                 });
  co_return nlohmann::json(install_id).dump();
}

}  // namespace

bool civitai_file_kind_matches(std::string_view type, bool is_lora) {
  const std::string t = lower_ascii(type);
  auto has = [&t](std::string_view needle) { return t.find(needle) != std::string::npos; };
  if (has("training") || has("config") || has("negative")) return false;
  if (has("model")) return true;
  if (is_lora ? (has("lora") || has("lyco") || has("locon")) : has("vae")) return true;
  return has("checkpoint");
}

IpcError ipc_error_for(CivitaiError error) {
  switch (error) {
    case CivitaiError::Network: return IpcError::Kind::backend_unreachable;
    case CivitaiError::BadResponse: return IpcError::Kind::bad_response;
    case CivitaiError::InvalidInput: return IpcError::Kind::invalid_input;
    case CivitaiError::NotFound: return IpcError::Kind::not_found;
    case CivitaiError::Unauthorized: return IpcError::Kind::unauthorized;
    case CivitaiError::RateLimited: return IpcError::Kind::rate_limited;
  }
  return IpcError::Kind::invalid_input;
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;
  auto with = [services](auto body) {
    return [services, body](auto... args) { return body(services, std::move(args)...); };
  };
  auto install = [services](bool is_lora) {
    return [services, is_lora](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                               std::uint64_t version_id, std::uint64_t file_id) {
      return install_civitai_inner(services, std::move(a), std::move(s), version_id, file_id, is_lora);
    };
  };
  list.task(63, "civitai_search", with(search), state, text("query"), texts("types"), opt_texts("baseModels"),
            opt_text("sort"));
  list.task(64, "civitai_model", with(model), state, u64("modelId"));
  list.task(65, "civitai_version_by_hash", with(version_by_hash), state, text("sha256"));
  list.task(66, "install_civitai_model", install(false), app, state, u64("versionId"), u64("fileId"));
  list.task(67, "install_civitai_lora", install(true), app, state, u64("versionId"), u64("fileId"));
}

}  // namespace quorva::ipc::commands::civitai
