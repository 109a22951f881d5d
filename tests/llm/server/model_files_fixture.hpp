#pragma once
// Temporary model directories for the model-file tests: a private home whose settings name the model
// directories, fixture GGUF files, sidecars, and a capture of the log messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "config/settings.hpp"
#include "diagnostics/log.hpp"
#include "llm/server/sidecar.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

// A small GGUF head; `vision` adds a vision-tower key the head sniff recognises.
inline std::string gguf_bytes(const std::string& architecture = "llama", const std::string& name = "",
                              bool vision = false) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str(architecture));
  if (!name.empty()) w.kv("general.name", gguf::str(name));
  w.kv(architecture + ".context_length", gguf::u32(4096));
  w.kv(architecture + ".block_count", gguf::u32(32));
  if (vision) w.kv(architecture + ".vision.block_count", gguf::u32(27));
  return w.bytes();
}

class ModelFilesTest : public ::testing::Test {
 protected:
  ModelFilesTest() {
    dir_a_ = home_.home() / "models-a";
    dir_b_ = home_.home() / "models-b";
    std::filesystem::create_directories(dir_a_);
    std::filesystem::create_directories(dir_b_);
    set_model_dirs({dir_a_, dir_b_});
  }

  static void set_model_dirs(std::vector<std::filesystem::path> dirs) {
    auto settings = config::load();
    settings.model_dirs = std::move(dirs);
    ASSERT_TRUE(config::save(settings));
  }

  static void set_llm_download_dir(std::filesystem::path dir) {
    auto settings = config::load();
    settings.download_paths.llm = std::move(dir);
    ASSERT_TRUE(config::save(settings));
  }

  // What a caller hands the model-file operations: the places of the settings written here.
  static llm::server::sidecar::ModelPlaces places() {
    return llm::server::sidecar::ModelPlaces::of(config::load());
  }

  static std::filesystem::path model(const std::filesystem::path& dir, const std::string& file_name,
                                     const std::string& bytes = gguf_bytes()) {
    write_file(dir / file_name, bytes);
    return dir / file_name;
  }

  static void sidecar(const std::filesystem::path& model_path, const llm::server::sidecar::ModelSidecar& record) {
    auto text = llm::server::sidecar::encode_sidecar(record);
    ASSERT_TRUE(text);
    write_file(llm::server::sidecar::sidecar_path_for(model_path), *text);
  }

  static llm::server::sidecar::ModelSidecar record(std::string id,
                                                   std::optional<std::filesystem::path> mmproj = std::nullopt) {
    llm::server::sidecar::ModelSidecar s;
    s.id = std::move(id);
    s.mmproj_path = std::move(mmproj);
    return s;
  }

  static bool exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  }

  TempHome home_;
  std::filesystem::path dir_a_;
  std::filesystem::path dir_b_;
};

}  // namespace quorva::testing
