#pragma once
// A private home for one test: HOME and the XDG directories point into a fresh temporary directory, which
// is removed (and the environment restored) at the end of the test.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorva::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  // The application data directory under this home.
  std::filesystem::path app_data() const { return home() / ".local/share/com.quorva.desktop"; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorva::testing
