// A language model's download that a kill cut short in its last moments, before its first checkpoint: the part
// file holds the whole file while its entry stands at 0, as this version writes it (the hub's digest and the
// size in it) or as an older version did (id, reference, count and kind only). The next start's row shows the
// bytes its part file holds, and its Resume installs the file checked against the entry's digest with no
// request at all, or with one request from the part file's end that the hub answers with nothing but the
// digest on its redirect. A part file that does not match the entry's digest is removed and the row fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "downloads/download_fixture.hpp"
#include "operations/restart_fixture.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dp = ::quorva::downloads::persistence;
using ::quorva::downloads::testing::pattern;
using ::quorva::downloads::testing::read_file;
using ::quorva::downloads::testing::sha256_hex;
using ::quorva::downloads::testing::write_file;

constexpr std::size_t kSize = 3 << 20;

class ModelRestart : public RestartFixture {
 protected:
  FakeHub hub_;

  Run boot() {
    state::BootOptions options;
    options.hub = hub_.endpoints();
    ipc::CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    return boot_with(std::move(options), std::move(services));
  }
  fs::path models() { return config::load().download_paths.llm; }
};

TEST_F(ModelRestart, ARestoredWholePartFileIsInstalledWithoutFetchingItsBodyAgain) {
  const std::string body = pattern(kSize, 6);
  std::string altered = body;
  altered[kSize / 2] = static_cast<char>(~altered[kSize / 2]);
  struct Case {
    const char* label;
    const char* file;
    const std::string& on_disk;
    bool as_written_now;  // else the previous format
    std::vector<std::string> asked;
    bool installed;
  };
  const std::string from_end = "bytes=" + std::to_string(kSize) + "-";
  const Case cases[] = {
      {"with its digest and size", "w.gguf", body, true, {}, true},
      {"in the previous format", "p.gguf", body, false, {from_end}, true},
      {"not matching its digest", "x.gguf", altered, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    hub_.add_repo("o/r", {{c.file, body}});
    const std::string id = std::string("o-r-") + c.file;
    const std::string ref = std::string("o/r:") + c.file;
    const fs::path part = models() / (fs::path(c.file).stem().string() + ".gguf.part");
    fs::create_directories(models());
    write_file(part, c.on_disk);
    fs::create_directories(state_file_.parent_path());
    if (c.as_written_now) {
      dp::PausedEntry entry;
      entry.id = id;
      entry.model_ref = ref;
      entry.bytes_downloaded = 0;
      entry.total_bytes = kSize;
      entry.sha256 = sha256_hex(body);
      on_core(dp::save_to(state_file_, dp::PersistedState{1, {entry}}));
    } else {
      write_file(state_file_, json{{"version", 1},
                                   {"paused", json::array({{{"id", id},
                                                            {"model_ref", ref},
                                                            {"bytes_downloaded", 0},
                                                            {"kind", "gguf"}}})}}
                                  .dump(2));
    }
    const auto asked_before = hub_.cdn().storage_ranges().size();
    Run run = boot();
    restore(run, hub_.endpoints());
    const auto paused = payloads(run, "model_install:paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["downloaded"], kSize);
    const auto rows = listed(run);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["downloaded"], kSize);
    EXPECT_EQ(hub_.cdn().storage_ranges().size(), asked_before);

    EXPECT_TRUE(call_on(*run.table, "resume_install", {{"installId", id}}).ok);
    ASSERT_TRUE(wait([&] {
      return !payloads(run, "model_install:done").empty() || !payloads(run, "model_install:failed").empty();
    }));
    ASSERT_TRUE(wait([&] { return idle(run); }));
    const auto ranges = hub_.cdn().storage_ranges();
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(asked_before), ranges.end()),
              c.asked);
    EXPECT_FALSE(fs::exists(part));
    if (c.installed) {
      EXPECT_TRUE(payloads(run, "model_install:failed").empty());
      EXPECT_TRUE(read_file(models() / c.file) == body);
    } else {
      EXPECT_TRUE(payloads(run, "model_install:done").empty());
      EXPECT_FALSE(fs::exists(models() / c.file));
    }
    ASSERT_TRUE(wait([&] { return !fs::exists(state_file_); }));
  }
}

}  // namespace
}  // namespace quorva::testing
