#include "ipc/commands/image_advanced.hpp"

#include <algorithm>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/compatibility.hpp"
#include "image/events.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::image_advanced {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dtext = diagnostics::text;
using image::sidecar::ImageModelOverrides;
using images::valid_id;

bool sampler_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

std::optional<std::string> clean_sampler(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = dtext::trim(*value);
  if (t.empty() || t.size() > kMaxSamplerBytes || !std::ranges::all_of(t, sampler_char)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> clean_vae(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = dtext::trim(*value);
  if (t.empty() || t.size() > kMaxVaeBytes) return std::nullopt;
  if (t.find_first_of("/\\") != std::string_view::npos || t.find("..") != std::string_view::npos) return std::nullopt;
  if (dtext::has_control(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> clean_negative(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = dtext::trim(dtext::first_chars(*value, kMaxNegativeChars));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

asio::awaitable<Outcome> get_overrides(std::shared_ptr<state::AppState> s, std::string model_id) {
  if (!valid_id(model_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  auto read = co_await runtime::blocking(
      [&] { return image::sidecar::read_image_model_overrides(settings.download_paths, model_id); });
  if (!read) co_return std::unexpected(IpcError::Kind::not_found);
  co_return storage::json::to_compact(*read);
}

asio::awaitable<Outcome> set_overrides(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                       std::string model_id, ImageModelOverrides overrides) {
  if (!valid_id(model_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto cleaned = sanitise_overrides(std::move(overrides));
  const auto settings = co_await settings_snapshot(*s);
  auto written = co_await runtime::blocking(
      [&] { return image::sidecar::write_image_model_overrides(settings.download_paths, model_id, cleaned); });
  if (!written) co_return std::unexpected(IpcError::Kind::io_error);
  std::optional<std::string> active;
  {
    auto guard = co_await s->active_image_model_id->read();
    active = *guard;
  }
  const bool is_active = active && *active == model_id;
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "image_model_overrides_changed";
  message["model_id"] = model_id;
  message["is_active"] = is_active;
  broadcast(*s, std::move(message));
  emit(app, image::events::kModelOverridesChanged, nlohmann::json(model_id).dump());
  log::info(kTarget, "image model overrides updated",
            {{"target", images::kShortTarget},
             {"id_len", model_id.size()},
             {"is_active", is_active},
             {"lora_count", cleaned.lora_stacks.size()}});
  co_return "null";
}

asio::awaitable<Outcome> compatible_loras(std::shared_ptr<state::AppState> s, std::string base_id) {
  if (!valid_id(base_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  co_return co_await runtime::blocking([&] {
    std::optional<std::string> base;
    for (const auto& m : image::catalog::list_image_models(settings)) {
      if (m.id == base_id) {
        base = m.base_model;
        break;
      }
    }
    std::vector<image::state::LoraInfo> out;
    for (auto& lora : image::catalog::list_loras(settings))
      if (image::compatibility::loras_compatible_with(base, lora.base_model)) out.push_back(std::move(lora));
    return images::list_json(out);
  });
}

asio::awaitable<Outcome> compatible_vaes(std::shared_ptr<state::AppState> s, std::string base_id) {
  if (!valid_id(base_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  co_return co_await runtime::blocking([&]() -> Outcome {
    const auto model = image::asset_path::resolve_image_model_path(settings.download_paths, base_id);
    if (!model) return std::unexpected(IpcError::Kind::not_found);
    storage::json::Writer w;
    w.begin_array();
    for (const auto& vae : image::asset_path::sibling_vae_files(*model)) {
      const auto label = filename_label(vae);
      if (!label) continue;
      w.begin_object().key("id").string(*label).key("label").string(*label).end_object();
    }
    w.end_array();
    return w.take();
  });
}

}  // namespace

ImageModelOverrides sanitise_overrides(ImageModelOverrides overrides) {
  overrides.sampler = clean_sampler(overrides.sampler);
  overrides.vae_override = clean_vae(overrides.vae_override);
  overrides.negative_prompt = clean_negative(overrides.negative_prompt);
  std::vector<image::sidecar::LoraStackEntry> stack;
  for (auto& entry : overrides.lora_stacks) {
    if (stack.size() == kMaxLoraStack) break;
    if (!valid_id(entry.lora_id)) continue;
    auto same = std::ranges::find(stack, entry.lora_id, &image::sidecar::LoraStackEntry::lora_id);
    if (same != stack.end()) same->strength = entry.strength;
    else stack.push_back(std::move(entry));
  }
  overrides.lora_stacks = std::move(stack);
  return overrides;
}

std::optional<std::string> filename_label(const fs::path& path) {
  const auto name = path.filename();
  if (name.empty()) return std::nullopt;
  std::string label = name.native();
  if (!dtext::is_valid_utf8(label)) return std::nullopt;
  return label;
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;
  list.task(107, "get_image_model_overrides", get_overrides, state, text("modelId"));
  list.task(108, "set_image_model_overrides", set_overrides, app, state, text("modelId"),
            record<ImageModelOverrides>("overrides", "struct ImageModelOverrides"));
  list.task(109, "list_compatible_loras", compatible_loras, state, text("baseId"));
  list.task(110, "list_compatible_vaes", compatible_vaes, state, text("baseId"));

  list.event(image::events::kModelOverridesChanged);
}

}  // namespace quorva::ipc::commands::image_advanced
