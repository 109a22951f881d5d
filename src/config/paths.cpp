/*
 * Resolves the application's directories from the environment, with the password database and the
 * temporary directory as fallbacks. The log, model and download directories are all built on
 * app_data_dir, so asking for one of them also creates the application data directory.
 */
#include "config/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quorva::config {
namespace {

// Unset, empty and relative values all come back as an empty path, which app_data_dir takes as the
// cue to try its next source.
std::filesystem::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path{};
}

std::filesystem::path ensure(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the buffer is then 16384 bytes. It must outlive
  // pw, whose strings point into it.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0')
    return result->pw_dir;
  return {};
}

std::filesystem::path app_data_dir() {
  std::filesystem::path base = absolute_env("XDG_DATA_HOME");
  const auto home = home_dir();
  if (base.empty() && !home.empty()) base = home / ".local/share";
  if (base.empty()) base = absolute_env("XDG_CONFIG_HOME");
  if (base.empty() && !home.empty()) base = home / ".config";
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return ensure(base / kAppIdentifier);
}

std::filesystem::path logs_dir() { return ensure(app_data_dir() / "logs"); }
std::filesystem::path default_model_dir() { return ensure(app_data_dir() / "models"); }
std::vector<std::filesystem::path> default_model_dirs() { return {default_model_dir()}; }
// Same path as default_model_dir, but not created here.
std::filesystem::path default_llm_download_dir() { return app_data_dir() / "models"; }
std::filesystem::path default_image_download_dir() { return app_data_dir() / "image" / "models"; }
std::filesystem::path default_lora_download_dir() { return app_data_dir() / "image" / "loras"; }

}  // namespace quorva::config
