#pragma once
// The application's directories. Each call resolves the path afresh from the environment and creates the
// directory when missing (a failure to create it is ignored; a later write reports it).

#include <filesystem>
#include <vector>

namespace quorva::config {

inline constexpr const char* kAppIdentifier = "com.quorva.desktop";

// XDG_DATA_HOME (when absolute) or ~/.local/share; else XDG_CONFIG_HOME or ~/.config; else the temporary
// directory; joined with "com.quorva.desktop".
std::filesystem::path app_data_dir();
std::filesystem::path logs_dir();
std::filesystem::path default_model_dir();
std::vector<std::filesystem::path> default_model_dirs();
// These create nothing beyond the application data directory.
std::filesystem::path default_llm_download_dir();
std::filesystem::path default_image_download_dir();
std::filesystem::path default_lora_download_dir();

// The user's home directory: $HOME when set and non-empty, else the password database; empty when unknown.
std::filesystem::path home_dir();

}  // namespace quorva::config
