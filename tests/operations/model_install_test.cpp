// A language-model install from the hub: the shared checks (reference, install id, whole-percent progress),
// and whole installs through both doors, the window's command (through the download queue) and a phone's
// request (at once), against the stand-in hub: the same file, sidecar, projector and window events; the
// phones hear "model_added" of a phone's install only.

#include <gtest/gtest.h>

#include <fstream>

#include "ipc/command_fixture.hpp"
#include "ipc/command_table.hpp"
#include "downloads/queue.hpp"
#include "llm/server/download.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "operations/models/download.hpp"
#include "support/fake_hub.hpp"
#include "support/gguf_writer.hpp"
#include "support/log_capture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace op = operations::models;

TEST(InstallInput, ModelReferences) {
  const std::string valid = "owner/repo:dir/model-Q4_K_M.gguf";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"plain", valid, valid},
      {"spaces around", "  " + valid + "\t ", valid},
      {"far more blanks than the limit, trimmed first", std::string(600, ' ') + valid + std::string(600, ' '), valid},
      {"no colon", "owner/repo", std::nullopt},
      {"empty file path", "owner/repo:", std::nullopt},
      {"empty repository", ":model.gguf", std::nullopt},
      {"bad repository", "owner:model.gguf", std::nullopt},
      {"not a gguf file", "owner/repo:model.bin", std::nullopt},
      {"escaping path", "owner/repo:../model.gguf", std::nullopt},
      {"control character inside", "owner/repo:mo\x01" "del.gguf", std::nullopt},
      {"1,024 bytes: the path rule refuses it", "o/r:" + std::string(1015, 'a') + ".gguf", std::nullopt},
      {"1,025 bytes", "o/r:" + std::string(1016, 'a') + ".gguf", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op::validate_model_ref(c.in), c.out);
  }
}

TEST(InstallInput, InstallIds) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"slash and colon", "owner/repo:model.Q4_K_M.gguf", "owner-repo-model.Q4_K_M.gguf"},
      {"two-byte letter", "caf\u00e9", "caf-"},
      {"four-byte character", "a\U0001F600b", "a-b"},
      {"300 bytes", std::string(300, 'x'), std::string(200, 'x')},
      {"blank kept as a hyphen", " a ", "-a-"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op::sanitize_install_id(c.in), c.out);
  }
}

TEST(InstallId, EachCharacterOutsideTheSetBecomesOneDashAndTheIdIsCut) {
  EXPECT_EQ(op::sanitize_install_id("Org/Model:é✓.gguf"), "Org-Model---.gguf");
  EXPECT_EQ(op::sanitize_install_id(std::string(300, 'a')).size(), 200u);
  EXPECT_EQ(op::sanitize_install_id("a b\tc"), "a-b-c");
}

TEST(InstallInput, CheckedReferencesCarryTheirIdAndFileName) {
  struct Case {
    std::string in;
    std::optional<op::ModelReference> out;  // none: invalid_reference
  };
  const std::vector<Case> cases = {
      {" o/r:dir/sub/m-Q4.gguf\n", op::ModelReference{"o/r:dir/sub/m-Q4.gguf", "o-r-dir-sub-m-Q4.gguf", "m-Q4.gguf"}},
      {"o/r:m.gguf", op::ModelReference{"o/r:m.gguf", "o-r-m.gguf", "m.gguf"}},
      {"o/r:a:b.gguf", std::nullopt},
      {"o/r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = op::check_reference(c.in);
    if (!c.out) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), op::InstallError::invalid_reference);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->model_ref, c.out->model_ref);
    EXPECT_EQ(got->id, c.out->id);
    EXPECT_EQ(got->name, c.out->name);
  }
}

TEST(InstallReporting, ProgressOncePerWholePercent) {
  op::ProgressGate gate;
  EXPECT_FALSE(gate.due(10, 0)) << "no total, no report";
  EXPECT_EQ(gate.due(0, 1000), 0u);
  EXPECT_FALSE(gate.due(9, 1000)) << "still 0%";
  EXPECT_EQ(gate.due(10, 1000), 1u);
  EXPECT_FALSE(gate.due(19, 1000));
  EXPECT_EQ(gate.due(999, 1000), 99u);
  EXPECT_EQ(gate.due(1000, 1000), 100u);
  EXPECT_FALSE(gate.due(1000, 1000));
  op::ProgressGate large;
  // Multi-terabyte counts do not wrap around.
  EXPECT_EQ(large.due(std::uint64_t{1} << 50, std::uint64_t{1} << 51), 50u);
}

// ---- whole installs through both doors ----

enum class Door { window, phone };

std::string door_name(const ::testing::TestParamInfo<Door>& info) {
  return info.param == Door::window ? "Window" : "Phone";
}

constexpr const char* kRepo = "owner/Tiny-GGUF";
constexpr const char* kModelFile = "Tiny-Q4_K_M.gguf";
constexpr const char* kProjectorFile = "mmproj-Tiny-f16.gguf";
constexpr const char* kInstallId = "owner-Tiny-GGUF-Tiny-Q4_K_M.gguf";

std::string model_bytes(std::size_t padding) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  auto bytes = w.bytes();
  bytes.append(padding, 'w');
  return bytes;
}

struct Hub {
  FakeHub hub;
};

state::BootOptions boot_with(const FakeHub& hub) {
  state::BootOptions boot;
  boot.hub = hub.endpoints();
  return boot;
}

class InstallDoors : protected Hub, public HandlerFixture, public ::testing::WithParamInterface<Door> {
 protected:
  InstallDoors() : HandlerFixture(boot_with(hub)) {
    hub.add_repo(kRepo, {{kModelFile, model_bytes(300'000)}, {kProjectorFile, model_bytes(1000)}});
    ipc::CommandServices services;
    services.llm_endpoints = hub.endpoints();
    table_ = std::make_unique<ipc::CommandTable>(rt_, state_, window_, std::move(services));
    peers_.emplace(state_->peer_broadcast.subscribe());
    // Another model is active: the window's install skips its test run, so both doors end on the same
    // files without a server.
    set_active("elsewhere");
  }

  static std::string ref(const std::string& file) { return std::string(kRepo) + ":" + file; }

  // Installs the model with its projector through the door under test and waits for the install's end.
  void install() {
    if (GetParam() == Door::window) {
      const auto answer = call_on(*table_, "install_model", {{"repoOrUrl", ref(kModelFile)}, {"downloadMmproj", true}});
      ASSERT_TRUE(answer.ok);
      EXPECT_EQ(json::parse(answer.json), kInstallId);
      ASSERT_TRUE(soon([&] { return !window_events("model_install:done").empty() ||
                                    !window_events("model_install:failed").empty(); }, 60s));
      return;
    }
    auto s = session();
    ASSERT_TRUE(send(s, {{"type", "install_model"}, {"request_id", "i"}, {"model_ref", ref(kModelFile)},
                         {"mmproj_ref", ref(kProjectorFile)}})
                    .has_value());
    EXPECT_EQ(next(s), (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
    std::optional<json> last;
    while (auto f = next(s, 60s)) {
      last = *f;
      if ((*f)["type"] != "install_model_progress") break;
    }
    EXPECT_EQ(last, (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", kInstallId}}));
  }

  std::filesystem::path target() {
    return llm::server::hf_ref::target_path_for_ref(ref(kModelFile), state_->settings->read_blocking()->download_paths.llm)
        .value();
  }
  std::vector<json> peer_frames(std::string_view type) {
    while (auto v = peers_->try_receive()) seen_.push_back(*v);
    std::vector<json> out;
    for (const auto& f : seen_)
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }
  std::vector<json> window_events(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : window_->events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }

  std::unique_ptr<ipc::CommandTable> table_;
  std::optional<runtime::BroadcastReceiver<json>> peers_;
  std::vector<json> seen_;
};

TEST_P(InstallDoors, TheSameFileSidecarProjectorAndAnnouncements) {
  install();
  EXPECT_TRUE(window_events("model_install:failed").empty());
  // The window's own install names the id alone, a phone's an object with it (the page reads both).
  const json done = GetParam() == Door::window ? json(kInstallId) : json{{"id", kInstallId}};
  EXPECT_EQ(window_events("model_install:done"), std::vector<json>{done});
  const auto progress = window_events("model_install:progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["id"], kInstallId);

  ASSERT_TRUE(std::filesystem::exists(target()));
  EXPECT_EQ(std::filesystem::file_size(target()), model_bytes(300'000).size());
  const auto sidecar = llm::server::sidecar::read_sidecar(target());
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->id, kInstallId);
  EXPECT_EQ(sidecar->repo, std::optional<std::string>(kRepo));
  ASSERT_TRUE(sidecar->mmproj_path);
  EXPECT_TRUE(std::filesystem::exists(*sidecar->mmproj_path));
  EXPECT_NE(sidecar->mmproj_path->filename().string().find("Tiny"), std::string::npos) << "named after its model";

  EXPECT_EQ(active(), std::optional<std::string>("elsewhere")) << "an install never activates the model";
  // Either door's new model wakes an engine waiting for one.
  EXPECT_TRUE(soon([&] { return state_->engine_watcher_wake->load() > 0; }));
  // Both doors' installs are rows of the queue; only the window's reports the projector's own progress.
  EXPECT_EQ(window_events("model_install:queued").size(), 1u);
  EXPECT_EQ(window_events("mmproj_install:done").size(), GetParam() == Door::window ? 1u : 0u);
  // The phones hear of a model a phone installed; the window's install is not announced to them.
  if (GetParam() == Door::window) {
    EXPECT_TRUE(peer_frames("model_added").empty());
    return;
  }
  ASSERT_TRUE(soon([&] { return !peer_frames("model_added").empty(); }));
  EXPECT_EQ(peer_frames("model_added"), (std::vector<json>{{{"type", "model_added"},
                                                             {"kind", "llm"},
                                                             {"model_id", kInstallId},
                                                             // as the list names it (no name inside)
                                                             {"display_name", "Tiny (Q4_K_M)"},
                                                             {"size_bytes", std::filesystem::file_size(target())},
                                                             {"vision", true},
                                                             {"audio", false},
                                                             {"thinking", false}}}));
}

// The one check both doors make before a download: another live queue entry writing the same file (a
// repository's file of the same name) refuses the install, in each door's words, and nothing is written.
TEST_P(InstallDoors, ATargetALiveQueueEntryWritesIsRefused) {
  hub.add_repo("other/Tiny-GGUF", {{kModelFile, model_bytes(1000)}});
  hub.set_slow_delay(5s);
  hub.trouble(FakeHub::Host::hub, std::string("/other/Tiny-GGUF/resolve/main/") + kModelFile, FakeHub::Trouble::slow);
  auto settings = *state_->settings->read_blocking();
  auto queued = run(llm::server::download::enqueue_gguf_download(
      state_->download_queue, std::string("other/Tiny-GGUF:") + kModelFile, [](const auto&) {},
      llm::server::download::HubContext::of(settings, hub.endpoints())));
  ASSERT_TRUE(queued.has_value());

  if (GetParam() == Door::window) {
    ASSERT_TRUE(call_on(*table_, "install_model", {{"repoOrUrl", ref(kModelFile)}}).ok);
    ASSERT_TRUE(soon([&] { return !window_events("model_install:failed").empty(); }, 20s));
    EXPECT_EQ(window_events("model_install:failed"),
              (std::vector<json>{{{"id", kInstallId}, {"reason", "io"}, {"hint", "Another download is writing Tiny-Q4_K_M.gguf."}}}));
  } else {
    auto s = session();
    ASSERT_TRUE(send(s, {{"type", "install_model"}, {"request_id", "i"}, {"model_ref", ref(kModelFile)}}).has_value());
    EXPECT_EQ(next(s), (json{{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "pull_failed"}}));
    EXPECT_TRUE(window_events("model_install:failed").empty()) << "refused before acceptance: no install to report";
  }
  EXPECT_TRUE(window_events("model_install:progress").empty());
  EXPECT_TRUE(peer_frames("model_added").empty());

  // The queued download ends before the state does, its part file cleaned away.
  run(downloads::queue::cancel(state_->download_queue, *queued));
  EXPECT_TRUE(soon([&] { return !state_->download_queue->lock_blocking()->running; }, 20s));
  auto part = target();
  part.replace_extension(llm::server::download::kPartExtension);
  EXPECT_TRUE(soon([&] { return !std::filesystem::exists(part); }, 20s));
  EXPECT_FALSE(std::filesystem::exists(target()));
}

// The phone's install reaches the hub the program was given, and a failure there, which reaches the phone as
// one coarse reason, is logged with what happened.
TEST_P(InstallDoors, APhoneInstallsHubFailureIsLoggedWithItsClass) {
  if (GetParam() != Door::phone) GTEST_SKIP() << "the window's failures are the queue's events";
  const std::string file_path = std::string("/") + kRepo + "/resolve/main/" + kModelFile;
  hub.trouble(FakeHub::Host::hub, file_path, FakeHub::Trouble::server_error);
  LogCapture logs;
  auto s = session();
  ASSERT_TRUE(send(s, {{"type", "install_model"}, {"request_id", "i"}, {"model_ref", ref(kModelFile)}}).has_value());
  EXPECT_EQ(next(s), (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
  std::optional<json> last;
  while (auto f = next(s, 60s)) {
    last = *f;
    if ((*f)["type"] != "install_model_progress") break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["type"], "install_model_failed");
  const auto requests = hub.requests_to(FakeHub::Host::hub);
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.path == file_path; }));

  // The queue's row logs the failure's class (a 5xx pauses it for a Resume), the phone's door its end.
  ASSERT_TRUE(soon([&] { return logs.has("bridge install: its download did not complete"); }, 20s));
  const auto download = logs.with_message("download queue: item paused after a failure");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(LogCapture::field(download[0], "class"), "server_failed");
  EXPECT_NE(LogCapture::field(download[0], "error"), "");
  EXPECT_EQ(download[0].level, log::Level::warn);
  const auto ended = logs.with_message("bridge install: its download did not complete");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(LogCapture::field(ended[0], "install_id"), kInstallId);
  EXPECT_EQ(LogCapture::field(ended[0], "error"), (*last)["reason"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Doors, InstallDoors, ::testing::Values(Door::window, Door::phone), door_name);

// Two installs of one file queued at the same instant: the later one joins the row the other has just queued
// and is told whose it is, so it leaves a phone's row to announce the file (once) and announces a window's
// row itself.
class JoinedRows : protected Hub, public HandlerFixture {
 protected:
  JoinedRows() : HandlerFixture(boot_with(hub)) {
    hub.add_repo(kRepo, {{kModelFile, model_bytes(300'000)}, {"Other-Q4_K_M.gguf", model_bytes(1000)}});
    // The rows stay live while the test looks at them.
    hub.set_slow_delay(10min);
    for (const char* file : {kModelFile, "Other-Q4_K_M.gguf"})
      hub.trouble(FakeHub::Host::hub, FakeHub::resolve_path(kRepo, file), FakeHub::Trouble::slow);
  }
  ~JoinedRows() override {
    hub.set_slow_delay(0ms);
    for (const char* file : {kModelFile, "Other-Q4_K_M.gguf"})
      run(downloads::queue::cancel(state_->download_queue, op::sanitize_install_id(std::string(kRepo) + ":" + file)));
    EXPECT_TRUE(soon([&] { return !state_->download_queue->lock_blocking()->running; }, 20s));
  }

  std::expected<op::PhoneQueued, op::InstallError> phone_queues(const std::string& file) {
    const auto context = state_->models_install_context();
    const auto reference = op::check_reference(std::string(kRepo) + ":" + file).value();
    auto hub_context = run(op::hub_of(context));
    return run(op::queue_phone_download(context, reference, [](const auto&) {}, std::move(hub_context),
                                        std::nullopt, [](const auto&) {}));
  }
};

TEST_F(JoinedRows, AnInstallThatJoinsARowAsItIsQueuedIsToldWhoseRowItIs) {
  EXPECT_EQ(phone_queues(kModelFile), op::PhoneQueued::added);
  EXPECT_EQ(phone_queues(kModelFile), op::PhoneQueued::joined_phone_row);

  const std::string other = std::string(kRepo) + ":Other-Q4_K_M.gguf";
  auto settings = *state_->settings->read_blocking();
  ASSERT_TRUE(run(llm::server::download::enqueue_gguf_download(
      state_->download_queue, other, [](const auto&) {}, llm::server::download::HubContext::of(settings, hub.endpoints()))));
  EXPECT_EQ(phone_queues("Other-Q4_K_M.gguf"), op::PhoneQueued::joined_window_row);
}

}  // namespace
}  // namespace quorva::testing
