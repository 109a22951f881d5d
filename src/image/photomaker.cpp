#include "image/photomaker.hpp"

#include <array>

#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/format.hpp"
#include "image/runner_io.hpp"
#include "llm/hf.hpp"
#include "runtime/blocking.hpp"

namespace quorva::image::photomaker {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kTriggerNouns{"woman", "man", "girl", "boy", "person"};

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

fs::path ensure_dir(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool whole_word_at(std::string_view text, std::size_t pos, std::size_t len) {
  const bool before_ok = pos == 0 || !word_char(text[pos - 1]);
  const bool after_ok = pos + len >= text.size() || !word_char(text[pos + len]);
  return before_ok && after_ok;
}

// Removes the files (wiped) and the directory, blocking.
void wipe_dir_blocking(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !type_ec && !it->is_symlink(type_ec))
        (void)runner_io::secure_delete_file_blocking(it->path());
    }
  }
  fs::remove_all(dir, ec);
}

}  // namespace

fs::path photomaker_dir() { return ensure_dir(asset_path::image_dir() / "photomaker"); }
fs::path photomaker_v1_path() { return photomaker_dir() / kWeightsFile; }
bool is_v1_installed() { return is_regular(photomaker_v1_path()); }

std::string weights_url(const weight_install::Sources& sources) {
  return llm::hf::hub_file_url(sources.hub.hub_web_base, kRepo, kWeightsFile);
}

boost::asio::awaitable<std::optional<std::string>> fetch_live_sha256(std::string url,
                                                                    weight_install::Sources sources) {
  co_return co_await weight_install::fetch_live_sha256(std::move(url), std::move(sources));
}

boost::asio::awaitable<std::expected<void, ImageBackendError>> install_v1_with_progress(
    ImageHandle image, ProgressCallback progress, weight_install::Sources sources) {
  auto report = [&](std::string_view stage, std::uint64_t downloaded, std::uint64_t total) {
    if (progress) progress(InstallProgress{std::string(stage), downloaded, total});
  };
  const fs::path target = photomaker_v1_path();
  auto held = co_await weight_install::lock_target(image->weight_targets, target);
  if (is_regular(target)) {
    report("verifying", 1, 1);
    co_return std::expected<void, ImageBackendError>{};
  }
  ensure_dir(target.parent_path());
  const std::string url = weights_url(sources);
  auto digest = co_await weight_install::expected_digest(url, kPinnedSha256, sources);
  if (!digest) co_return std::unexpected(ImageBackendError(ImageBackendError::Kind::Network));
  auto done = co_await weight_install::download_verified(std::string(kJobId), url, target, std::move(*digest),
                                                         std::move(sources), report);
  if (!done) co_return std::unexpected(done.error());
  report("done", 1, 1);
  co_return std::expected<void, ImageBackendError>{};
}

namespace {

boost::asio::awaitable<void> background_install(ImageHandle image, weight_install::Sources sources) {
  log::info(kLogTarget, "starting silent background install of PhotoMaker v1");
  auto done = co_await install_v1_with_progress(
      image,
      [](const InstallProgress& p) {
        log::debug(kLogTarget, "auto-install progress",
                   {{"stage", p.stage}, {"downloaded", p.downloaded}, {"total", p.total}});
      },
      std::move(sources));
  if (done) {
    log::info(kLogTarget, "PhotoMaker v1 auto-install complete \u2014 face anchor unlocked");
    image->photomaker_install.say_succeeded(kLogTarget, "PhotoMaker v1 auto-install failures cleared");
  } else {
    // Retried after every cooldown: the same failure is said once, then every ten minutes with its count.
    image->photomaker_install.say_failed(
        kLogTarget, "PhotoMaker v1 auto-install failed; anchor falls back to prompt-only (retry after cooldown)",
        done.error().token());
  }
  image->photomaker_install.finish(done.has_value());
}

}  // namespace

void maybe_kick_background_install(runtime::IoRuntime* runtime, ImageHandle image,
                                   weight_install::Sources sources) {
  if (is_v1_installed()) return;
  auto& state = image->photomaker_install;
  if (!state.try_begin()) return;
  if (runtime == nullptr) {
    state.abandon();
    return;
  }
  runtime->spawn(background_install(std::move(image), std::move(sources)));
}

boost::asio::awaitable<std::expected<void, ImageBackendError>> uninstall_v1() {
  co_return co_await runtime::blocking([]() -> std::expected<void, ImageBackendError> {
    const fs::path target = photomaker_v1_path();
    std::error_code ec;
    (void)fs::status(target, ec);
    if (ec) return {};
    if (!fs::remove(target, ec) || ec) return std::unexpected(ImageBackendError::Kind::Io);
    return {};
  });
}

fs::path photomaker_runs_dir() { return ensure_dir(photomaker_dir() / "runs"); }

std::string sanitize_run_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out.push_back(c);
  }
  return out.empty() ? "anon" : out;
}

std::optional<state::ImageModelKind> resolve_active_family(const config::DownloadPaths& paths,
                                                           const std::optional<std::string>& model_id) {
  const auto models = catalog::list_image_models(paths, std::nullopt);
  if (model_id) {
    for (const auto& m : models)
      if (format::image_model_id_matches(m.id, *model_id)) return m.kind;
    return std::nullopt;
  }
  if (models.size() == 1) return models.front().kind;
  return std::nullopt;
}

AnchorBackend resolve_anchor_backend(const config::DownloadPaths& paths, const std::optional<std::string>& model_id) {
  const auto family = resolve_active_family(paths, model_id);
  if (!family) return AnchorBackend::None;
  switch (*family) {
    case state::ImageModelKind::StableDiffusionXl:
      return is_regular(photomaker_dir() / kWeightsFile) ? AnchorBackend::PhotoMakerV1 : AnchorBackend::None;
    case state::ImageModelKind::Flux: {
      if (!model_id) return AnchorBackend::None;
      const auto lower = format::ascii_lower(*model_id);
      if (lower.find("kontext") != std::string::npos) return AnchorBackend::FluxKontextRef;
      std::string alnum;
      for (char c : lower)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) alnum.push_back(c);
      return alnum.find("flux2") != std::string::npos ? AnchorBackend::FluxKontextRef : AnchorBackend::None;
    }
    default: return AnchorBackend::None;
  }
}

bool prompt_has_photomaker_trigger(std::string_view prompt) {
  const auto lower = format::ascii_lower(prompt);
  for (auto noun : kTriggerNouns) {
    const std::string trigger = std::string(noun) + " img";
    for (auto pos = lower.find(trigger); pos != std::string::npos; pos = lower.find(trigger, pos + 1)) {
      if (whole_word_at(lower, pos, trigger.size())) return true;
    }
  }
  return false;
}

std::string ensure_photomaker_trigger(std::string_view prompt) {
  if (prompt_has_photomaker_trigger(prompt)) return std::string(prompt);
  const auto lower = format::ascii_lower(prompt);
  std::optional<std::pair<std::size_t, std::size_t>> best;  // (start, length)
  for (auto noun : kTriggerNouns) {
    for (auto pos = lower.find(noun); pos != std::string::npos; pos = lower.find(noun, pos + 1)) {
      if (!whole_word_at(lower, pos, noun.size())) continue;
      if (!best || pos < best->first) best = std::pair{pos, noun.size()};
      break;
    }
  }
  if (best) {
    std::string out(prompt);
    out.insert(best->first + best->second, " img");
    return out;
  }
  std::string_view rest = prompt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
    rest.remove_prefix(1);
  if (rest.empty()) return "person img";
  return "person img, " + std::string(rest);
}

boost::asio::awaitable<void> cleanup_run_dir(fs::path dir) {
  std::vector<fs::path> files = co_await runtime::blocking([&] { return asset_path::regular_files_in(dir); });
  for (const auto& f : files) (void)co_await runner_io::secure_delete_file(f);
  co_await runtime::blocking([&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
}

PhotoMakerRun::PhotoMakerRun(PhotoMakerRun&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), runtime_(other.runtime_) {}

PhotoMakerRun& PhotoMakerRun::operator=(PhotoMakerRun&& other) noexcept {
  if (this != &other) {
    drop();
    dir_ = std::exchange(other.dir_, {});
    runtime_ = other.runtime_;
  }
  return *this;
}

PhotoMakerRun::~PhotoMakerRun() { drop(); }

boost::asio::awaitable<void> PhotoMakerRun::cleanup() {
  fs::path dir = std::exchange(dir_, {});
  if (!dir.empty()) co_await cleanup_run_dir(std::move(dir));
}

void PhotoMakerRun::drop() {
  fs::path dir = std::exchange(dir_, {});
  if (dir.empty()) return;
  if (runtime_ != nullptr && runtime::on_io_worker()) {
    runtime_->spawn(cleanup_run_dir(std::move(dir)));
    return;
  }
  // Every discarded image is wiped, even when no run time can take the clean-up.
  wipe_dir_blocking(dir);
}

}  // namespace quorva::image::photomaker
