#pragma once
// A temporary home with the image folders of the default settings, and writers of model, LoRA and sidecar
// fixtures.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

class ImageHome {
 public:
  ImageHome() : paths_(config::DownloadPaths::defaults()) {}
  const config::DownloadPaths& paths() const { return paths_; }
  config::DownloadPaths& paths() { return paths_; }
  std::filesystem::path models() const { return home_.app_data() / "image" / "models"; }
  std::filesystem::path loras() const { return home_.app_data() / "image" / "loras"; }
  const TempHome& home() const { return home_; }

  // A file of `size` bytes (sparse), parents created.
  static std::filesystem::path put(const std::filesystem::path& path, std::uintmax_t size = 16) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "");
    std::filesystem::resize_file(path, size);
    return path;
  }
  std::filesystem::path model(std::string_view file, std::uintmax_t size = 16) const {
    return put(models() / file, size);
  }
  std::filesystem::path lora(std::string_view file, std::uintmax_t size = 16) const { return put(loras() / file, size); }

 private:
  TempHome home_;
  config::DownloadPaths paths_;
};

}  // namespace quorva::testing
