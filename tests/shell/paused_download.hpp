#pragma once
// A download paused in an earlier run, as the window tests of the Downloads page leave it in a home: its part
// file and the queue's state file naming it; and that state file read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "downloads/download_fixture.hpp"
#include "shell/program_harness.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell::paused_download {

namespace fs = std::filesystem;

// The queue's state file in `home`.
inline fs::path state_file(program_harness::IsolatedHome& home) {
  return home.home() / ".config" / "Quorva" / "downloads-state.json";
}

// `saved` (the first bytes of the file) as its part file, and the state file's one paused entry at its size;
// with `whole` (the complete file) the entry also names its size and digest, as an install given the hub's
// digest leaves it; with `door` ("phone") it names the door that started it, as a phone's install leaves it.
inline void leave(program_harness::IsolatedHome& home, const std::string& id, const std::string& model_ref,
                  const fs::path& part, const std::string& saved, const std::optional<std::string>& whole = std::nullopt,
                  const std::optional<std::string>& door = std::nullopt) {
  fs::create_directories(part.parent_path());
  testing::write_file(part, saved);
  fs::create_directories(state_file(home).parent_path());
  nlohmann::json entry{{"id", id}, {"model_ref", model_ref}, {"bytes_downloaded", saved.size()}, {"kind", "gguf"}};
  if (whole) {
    entry["total_bytes"] = whole->size();
    entry["sha256"] = ::quorva::downloads::testing::sha256_hex(*whole);
  }
  if (door) entry["door"] = *door;
  testing::write_file(state_file(home), nlohmann::json{{"version", 1}, {"paused", {entry}}}.dump());
}

struct Saved {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};

// The state file's entry when it holds exactly one.
inline std::optional<Saved> read_one(program_harness::IsolatedHome& home) {
  if (!fs::exists(state_file(home))) return std::nullopt;
  const auto j = nlohmann::json::parse(testing::read_file(state_file(home)), nullptr, false);
  if (!j.is_object() || !j.contains("paused") || j["paused"].size() != 1) return std::nullopt;
  const auto& e = j["paused"][0];
  return Saved{e["bytes_downloaded"].get<std::uint64_t>(), e.value("total_bytes", std::uint64_t{0})};
}

}  // namespace quorva::shell::paused_download
