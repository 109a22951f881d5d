// The core killed with SIGKILL at random moments while it saves the settings, renames a model, writes a
// pairing and pauses and resumes a download (tests/support/programs/kill_target), then started again on the
// same home. After every kill each file reads with the strict readers and holds the content of the last
// confirmed write or of the one in flight, never a mix; every start finds the same identity and a whole
// pairing; and at the end the paused download resumes to the right SHA-256.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/persistence.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/json.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace quorva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLives = 60;
constexpr std::uint64_t kBodySize = 6u << 20;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return crypto::hex::encode(*crypto::Sha256::of(bytes)); }

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What the writes confirmed so far allow a file to hold: the last confirmed step, or a step that was in
// flight when a writer died since then (each life that confirmed nothing more adds its first step).
struct Allowed {
  std::optional<std::uint64_t> confirmed;
  std::set<std::uint64_t> in_flight;
  bool admits(std::optional<std::uint64_t> step) const {
    if (!step) return !confirmed;
    return step == confirmed || in_flight.contains(*step);
  }
  std::string describe() const {
    std::string out = "confirmed " + (confirmed ? std::to_string(*confirmed) : "-") + ", in flight";
    for (auto s : in_flight) out += fmt::format(" {}", s);
    return out;
  }
};

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::stoull(std::string(text.substr(prefix.size())));
}

struct KillAtAnyMoment : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testing::ScopedEnv no_display{"DISPLAY", std::nullopt};
  std::string service = testing::unique_keyring_service("kill");
  testing::ServiceKeysCleanup cleanup{service};
  // In the program's own model folder, which each start clears of what interrupted writes left there.
  fs::path model = config::default_model_dir() / "gemma-kill.gguf";
  fs::path log = home.home() / "kill.log";
  std::size_t log_read = 0;

  std::vector<std::string> new_lines() {
    const std::string text = testing::read_file(log);
    std::vector<std::string> out;
    std::size_t start = log_read;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    log_read = start;
    return out;
  }
};

TEST_F(KillAtAnyMoment, EveryFileIsWholeAfterEachKillAndThePausedDownloadFinishes) {
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  fs::create_directories(model.parent_path());
  testing::write_file(model, "GGUF");
  const std::string body = pattern(kBodySize);
  testing::FakeReleaseHost host;
  host.add_asset("/model.gguf", {.body = body, .drip = 2ms, .drip_bytes = 16 * 1024});
  const std::string url = host.base_url() + "/model.gguf";
  const std::string program = (testing::standin_dir() / "kill_target").string();
  const fs::path settings_file = config::settings_path();
  const fs::path sidecar_file = llm::server::sidecar::sidecar_path_for(model);
  const fs::path queue_file = *downloads::persistence::state_file_path();
  const fs::path part_file = model.parent_path() / "downloaded.gguf.part";

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::map<std::string, Allowed> allowed;  // "settings", "sidecar", "pairing"
  std::optional<std::string> identity;
  std::optional<std::uint64_t> paused_kept;  // the last confirmed pause, while no resume followed
  int kills = 0, restores = 0, pauses = 0, resumes = 0, confirmed_writes = 0;

  // A start's report: the same identity every time, and a whole pairing with its key written first.
  auto check_boot = [&](const std::vector<std::string>& w, int life) {
    ASSERT_GE(w.size(), 4u);
    if (identity) {
      EXPECT_EQ(w[1], *identity) << "life " << life;
    }
    identity = w[1];
    ASSERT_EQ(w[2].rfind("devices=", 0), 0u);
    const std::string devices = w[2].substr(8);
    ASSERT_NE(devices, "error") << "life " << life;
    std::optional<std::uint64_t> list_step;
    if (devices != "none") {
      std::set<std::string> steps;
      std::istringstream in(devices);
      for (std::string s; std::getline(in, s, ',');) steps.insert(s);
      ASSERT_EQ(steps.size(), 1u) << "rows of two writes in one list: " << devices;
      list_step = std::stoull(*steps.begin());
    }
    EXPECT_TRUE(allowed["pairing"].admits(list_step))
        << "life " << life << ": list of step " << devices << ", " << allowed["pairing"].describe();
    ASSERT_NE(w[3], "key=error");
    if (list_step) {
      ASSERT_EQ(w[3].rfind("key=key", 0), 0u) << "a listed phone without its key";
      const std::uint64_t key_step = std::stoull(w.size() > 4 ? w[4] : "0");
      EXPECT_GE(key_step, *list_step) << "the list was written before its key";
    }
  };

  auto check_files = [&](int life) {
    if (fs::exists(settings_file)) {
      auto s = storage::json::from_text<config::DesktopSettings>(testing::read_file(settings_file));
      ASSERT_TRUE(s) << "life " << life << ": " << s.error().message;
      std::optional<std::uint64_t> step;
      if (s->active_llm_model_id) step = number_after(*s->active_llm_model_id, "model-");
      EXPECT_TRUE(allowed["settings"].admits(step))
          << "life " << life << ": settings of step " << (step ? std::to_string(*step) : "-") << ", "
          << allowed["settings"].describe();
    } else {
      EXPECT_FALSE(allowed["settings"].confirmed) << "life " << life << ": the settings file is gone";
    }
    if (fs::exists(sidecar_file)) {
      auto s = llm::server::sidecar::decode_sidecar(testing::read_file(sidecar_file));
      ASSERT_TRUE(s) << "life " << life << ": the sidecar does not read";
      std::optional<std::uint64_t> step;
      if (s->user_label) step = number_after(*s->user_label, "label ");
      EXPECT_TRUE(allowed["sidecar"].admits(step))
          << "life " << life << ": sidecar of step " << (step ? std::to_string(*step) : "-") << ", "
          << allowed["sidecar"].describe();
    } else {
      EXPECT_FALSE(allowed["sidecar"].confirmed) << "life " << life << ": the sidecar is gone";
    }
    if (fs::exists(queue_file)) {
      auto q = storage::json::from_text<downloads::persistence::PersistedState>(testing::read_file(queue_file));
      ASSERT_TRUE(q) << "life " << life << ": " << q.error().message;
      for (const auto& e : q->paused) {
        EXPECT_LE(e.bytes_downloaded, kBodySize);
        if (e.bytes_downloaded == 0) continue;
        // Killed between the finished file's rename and the list's rewrite: the entry has nothing left to
        // resume, and a start drops an entry without its part file.
        if (!fs::exists(part_file) && fs::exists(model.parent_path() / "downloaded.gguf")) continue;
        // A kept count the part file does not hold would resume with a hole.
        ASSERT_TRUE(fs::exists(part_file)) << "life " << life << ": paused at " << e.bytes_downloaded
                                           << "\n" << testing::read_file(log);
        EXPECT_GE(fs::file_size(part_file), e.bytes_downloaded) << "life " << life;
      }
    }
    // No temporary file of an interrupted write is left to pile up beside its target.
    for (const auto& dir : {settings_file.parent_path(), sidecar_file.parent_path(), queue_file.parent_path()}) {
      if (!fs::exists(dir)) continue;
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
      EXPECT_LT(entries, 12u) << dir << " after life " << life;
    }
  };

  // Reads one life's report and moves the allowed steps on.
  auto account = [&](const std::vector<std::string>& lines, int life, std::uint64_t first_step) {
    std::map<std::string, std::optional<std::uint64_t>> last;  // per kind, confirmed in this life
    bool booted = false;
    for (const auto& line : lines) {
      const auto w = split(line);
      if (w.empty()) continue;
      if (w[0] == "boot") {
        check_boot(w, life);
        booted = true;
      } else if (w[0] == "restored") {
        const long long kept = std::stoll(w[1]);
        if (paused_kept) {
          EXPECT_TRUE(kept == static_cast<long long>(*paused_kept) || kept == -1)
              << "life " << life << ": restored " << kept << ", paused at " << *paused_kept;
        }
        if (kept > 0) ++restores;
        paused_kept.reset();
      } else if (w[0] == "settings" || w[0] == "sidecar" || w[0] == "pairing") {
        last[w[0]] = std::stoull(w[1]);
        ++confirmed_writes;
      } else if (w[0] == "queue") {
        if (w[1] == "paused") {
          paused_kept = std::stoull(w[2]);
          ++pauses;
        } else {
          if (w[1] == "resumed") ++resumes;
          paused_kept.reset();
        }
      }
    }
    if (!booted) return;
    for (const char* kind : {"settings", "sidecar", "pairing"}) {
      auto& a = allowed[kind];
      if (last[kind]) {
        a.confirmed = last[kind];
        a.in_flight = {*last[kind] + 1};
      } else {
        a.in_flight.insert(first_step);
      }
    }
  };

  for (int life = 0; life < kLives; ++life) {
    const std::uint64_t first_step = static_cast<std::uint64_t>(life + 1) * 100000;
    const pid_t pid = spawn({program, service, model.string(), log.string(), url, std::to_string(life + 1)});
    ASSERT_GT(pid, 0);
    // Mostly mid-run, sometimes during the start itself.
    const int delay_ms = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                             ? std::uniform_int_distribution<int>(0, 40)(rng)
                             : std::uniform_int_distribution<int>(40, 400)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const int status = wait_exit(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "life " << life << " ended on its own: status " << status;
    ++kills;
    account(new_lines(), life, first_step);
    check_files(life);
    if (HasFatalFailure()) return;
  }

  // One more life pauses the download on purpose and is killed right after; the next start must find it
  // paused at that count and take it to the end.
  std::optional<std::uint64_t> paused_at;
  if (!fs::exists(model.parent_path() / "downloaded.gguf")) {
    const pid_t pausing = spawn({program, service, model.string(), log.string(), url, "0", "pause"});
    ASSERT_GT(pausing, 0);
    std::vector<std::string> lines;
    for (int i = 0; i < 3000 && !paused_at; ++i) {
      std::this_thread::sleep_for(10ms);
      for (auto& line : new_lines()) {
        if (line.rfind("queue paused ", 0) == 0) paused_at = std::stoull(line.substr(13));
        lines.push_back(std::move(line));
      }
    }
    ::kill(pausing, SIGKILL);
    wait_exit(pausing);
    ++kills;
    ASSERT_TRUE(paused_at) << "the download was never paused";
    account(lines, kLives, 0);
    check_files(kLives);
  }

  const pid_t pid = spawn({program, service, model.string(), log.string(), url, "0", "finish"});
  ASSERT_GT(pid, 0);
  const int status = wait_exit(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n" << testing::read_file(log).substr(log_read);
  const auto lines = new_lines();
  account(lines, kLives + 1, 0);
  ASSERT_FALSE(lines.empty());
  if (paused_at) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "restored " + std::to_string(*paused_at)), lines.end());
  }
  EXPECT_TRUE(lines.back() == "finished with the file" || lines.back() == "installed already") << lines.back();
  EXPECT_EQ(sha256_hex(testing::read_file(model.parent_path() / "downloaded.gguf")), sha256_hex(body));
  EXPECT_GT(pauses, 0);
  std::printf("kills survived: %d; writes confirmed: %d; download pauses confirmed: %d, resumes: %d, paused "
              "downloads restored at a start: %d; storage requests: %zu\n",
              kills, confirmed_writes, pauses, resumes, restores, host.storage_ranges().size());
}

}  // namespace
}  // namespace quorva
