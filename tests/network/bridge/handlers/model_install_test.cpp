// A phone's hub install ("install_model"): its failure codes, and whole installs against
// the fake hub (302 to its CDN, Range, failures) as the program's hub origin.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/persistence.hpp"
#include "ipc/commands/models/install.hpp"
#include "ipc/commands/models/install_queue.hpp"
#include "ipc/commands/models/restore.hpp"
#include "llm/engine/swap.hpp"
#include "llm/server/download.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/models.hpp"
#include "support/engine_boot.hpp"
#include "support/fake_hub.hpp"
#include "support/full_disk.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/sent_messages.hpp"
#include "support/time_scale.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace models = network::bridge::handlers::models;
namespace op = operations::models;

TEST(InstallReporting, FailureCodes) {
  using llm::BackendError;
  const auto code = [](const BackendError& e) { return models::install_failure_code(op::install_error_of(e)); };
  EXPECT_EQ(code(BackendError::not_configured()), "ollama_unreachable");
  EXPECT_EQ(code(BackendError::unreachable("x")), "ollama_unreachable");
  EXPECT_EQ(code(BackendError::model_not_found("x")), "model_not_found");
  EXPECT_EQ(code(BackendError::model_load_failed("x")), "model_load_failed");
  EXPECT_EQ(code(BackendError::unsupported()), "unsupported_model");
  EXPECT_EQ(code(BackendError::too_large()), "model_too_large");
  EXPECT_EQ(code(BackendError::internal("not found")), "model_load_failed");
  EXPECT_EQ(models::install_failure_code(op::InstallError::invalid_reference), "invalid_input");
  EXPECT_EQ(models::install_failure_code(op::InstallError::target_in_use), "pull_failed");
  EXPECT_EQ(models::install_failure_code(op::InstallError::pull_failed), "pull_failed");
}

// ---- whole installs ----

constexpr const char* kRepo = "owner/Tiny-GGUF";
constexpr const char* kModelFile = "Tiny-Q4_K_M.gguf";
constexpr const char* kInstallId = "owner-Tiny-GGUF-Tiny-Q4_K_M.gguf";

std::string model_bytes(std::size_t padding) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama")).kv("general.name", gguf::str("Tiny Llama One"));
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

// With an engine of its own on a free port, for installs over a file the stand-in server serves.
state::BootOptions served_boot_with(const FakeHub& hub) {
  auto boot = engine_boot_on_free_port(std::chrono::seconds(10));
  boot.hub = hub.endpoints();
  return boot;
}

class PhoneInstall : protected Hub, public HandlerFixture {
 protected:
  explicit PhoneInstall(bool with_engine = false)
      : HandlerFixture(with_engine ? served_boot_with(hub) : boot_with(hub)) {
    hub.add_repo(kRepo, {{kModelFile, model_bytes(300'000)}, {"mmproj-Tiny-f16.gguf", model_bytes(1000)}});
    peers_.emplace(state_->peer_broadcast.subscribe());
  }

  static std::string ref(const std::string& file = kModelFile) { return std::string(kRepo) + ":" + file; }
  json install(const std::shared_ptr<TestSession>& s, json members) {
    members["type"] = "install_model";
    if (!members.contains("request_id")) members["request_id"] = "i";
    EXPECT_TRUE(send(s, members).has_value());
    auto first = next(s);
    return first ? *first : json();
  }
  // Every frame of the session until the install ends (done or failed).
  std::vector<json> until_end(const std::shared_ptr<TestSession>& s) {
    std::vector<json> out;
    while (auto f = next(s, 20s)) {
      out.push_back(*f);
      const auto type = (*f)["type"];
      if (type == "install_model_done" || type == "install_model_failed") break;
    }
    return out;
  }
  std::filesystem::path target(const std::string& file = kModelFile) {
    return llm::server::hf_ref::target_path_for_ref(ref(file), state_->settings->read_blocking()->download_paths.llm).value();
  }
  std::vector<json> peer_frames(std::string_view type) { return peers_->of(type); }
  // The window's events of one install.
  std::vector<json> window_of(std::string_view name, const std::string& id) {
    std::vector<json> out;
    for (auto& e : window_events(name))
      if (e.value("id", "") == id) out.push_back(std::move(e));
    return out;
  }
  std::vector<json> window_events(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : window_->events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
  // A paused download of `bytes` as the queue leaves it, `kept` of them in its part file and its entry (the
  // hub's digest in it, `door` and `projector` as a phone's row writes them), restored as at the start.
  void restore_paused(const std::string& bytes, std::uint64_t kept, std::optional<std::string> door = std::nullopt,
                      std::optional<std::string> projector = std::nullopt) {
    namespace dp = ::quorva::downloads::persistence;
    const auto part = ::quorva::downloads::orchestrator::part_path_for(target(), "gguf.part");
    std::filesystem::create_directories(part.parent_path());
    std::ofstream(part, std::ios::binary) << bytes.substr(0, kept);
    dp::PausedEntry entry;
    entry.id = kInstallId;
    entry.model_ref = ref();
    entry.bytes_downloaded = kept;
    entry.total_bytes = bytes.size();
    entry.sha256 = crypto::hex::encode(*crypto::Sha256::of(bytes));
    entry.door = std::move(door);
    entry.mmproj_ref = std::move(projector);
    run(dp::save_to(*dp::state_file_path(), dp::PersistedState{1, {entry}}));
    run(ipc::commands::models::restore::restore_paused_downloads_on_boot(window_, state_, hub.endpoints()));
  }

  std::optional<PhoneMessages> peers_;
};

TEST_F(PhoneInstall, AWholeInstallWithItsProjector) {
  auto s = session();
  EXPECT_EQ(install(s, {{"model_ref", "  " + ref() + " "}, {"mmproj_ref", ref("mmproj-Tiny-f16.gguf")}}),
            (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
  const auto frames = until_end(s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", kInstallId}}));
  std::optional<std::uint64_t> last_percent;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["type"], "install_model_progress");
    EXPECT_EQ(frames[i]["id"], kInstallId);
    const auto total = frames[i]["total"].get<std::uint64_t>();
    ASSERT_GT(total, 0u);
    const auto percent = frames[i]["downloaded"].get<std::uint64_t>() * 100 / total;
    if (last_percent) {
      EXPECT_GT(percent, *last_percent) << "one frame per whole percent";
    }
    last_percent = percent;
  }

  ASSERT_TRUE(std::filesystem::exists(target()));
  const auto sidecar = llm::server::sidecar::read_sidecar(target());
  ASSERT_TRUE(sidecar);
  ASSERT_TRUE(sidecar->mmproj_path);
  EXPECT_TRUE(std::filesystem::exists(*sidecar->mmproj_path));
  EXPECT_NE(sidecar->mmproj_path->filename().string().find("Tiny"), std::string::npos) << "named after its model";

  ASSERT_EQ(peer_frames("model_added").size(), 1u);
  EXPECT_EQ(peer_frames("model_added")[0], (json{{"type", "model_added"},
                                                 {"kind", "llm"},
                                                 {"model_id", sidecar->id},
                                                 // The name the model lists under, not its stem.
                                                 {"display_name", "Tiny Llama One"},
                                                 {"size_bytes", std::filesystem::file_size(target())},
                                                 {"vision", true},
                                                 {"audio", false},
                                                 {"thinking", false}}));
  const std::vector<json> done = {json{{"id", kInstallId}}};
  EXPECT_EQ(window_events("model_install:done"), done);
  EXPECT_TRUE(window_events("model_install:warning").empty()) << "no test run for a phone's install";
  EXPECT_FALSE(active()) << "an install never activates the model";
}

TEST_F(PhoneInstall, ABadProjectorReferenceIsIgnored) {
  auto s = session();
  EXPECT_EQ(install(s, {{"model_ref", ref()}, {"mmproj_ref", "not a reference"}})["type"], "install_model_accepted");
  EXPECT_EQ(until_end(s).back()["type"], "install_model_done");
  const auto sidecar = llm::server::sidecar::read_sidecar(target());
  ASSERT_TRUE(sidecar);
  EXPECT_FALSE(sidecar->mmproj_path);
  EXPECT_EQ(peer_frames("model_added").at(0)["vision"], false);
}

TEST_F(PhoneInstall, RefusalsAndFailures) {
  auto s = session();
  const json invalid = {{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "invalid_input"}};
  EXPECT_EQ(install(s, json::object()), invalid);
  EXPECT_EQ(install(s, {{"model_ref", 7}}), invalid);
  EXPECT_EQ(install(s, {{"model_ref", std::string(kRepo)}}), invalid);
  EXPECT_EQ(install(s, {{"model_ref", std::string(kRepo) + ":"}}), invalid);

  // The hub has no such file: the download fails after the install was accepted, as a failed fetch; the
  // window's row says why, as for a row it started.
  EXPECT_EQ(install(s, {{"model_ref", ref("Missing-Q4.gguf")}})["type"], "install_model_accepted");
  EXPECT_EQ(until_end(s).back(),
            (json{{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "pull_failed"}}));
  ASSERT_TRUE(soon([&] { return window_events("model_install:failed").size() == 1; }, 20s));
  const auto failed = window_events("model_install:failed").at(0);
  EXPECT_EQ(failed["id"], "owner-Tiny-GGUF-Missing-Q4.gguf");
  EXPECT_EQ(failed["reason"], "pull_failed");
  EXPECT_EQ(failed["failure_class"], "not_available");
  EXPECT_TRUE(peer_frames("model_added").empty());

  EXPECT_TRUE(send(s, {{"type", "install_model"}, {"model_ref", ref()}}).has_value());
  EXPECT_TRUE(quiet(s, 500ms)) << "no request id: nothing";
  EXPECT_FALSE(std::filesystem::exists(target()));
}

// The hub names the file's digest on its redirect to storage: bytes that do not match it are not installed,
// and the phone hears the install failed.
TEST_F(PhoneInstall, AFileThatDoesNotMatchTheHubsDigestIsNotInstalled) {
  std::string etag = "\"";
  etag += crypto::hex::encode(*crypto::Sha256::of(std::string("another file")));
  etag += "\"";
  hub.set_linked_etag(kRepo, kModelFile, etag);
  auto s = session();
  EXPECT_EQ(install(s, {{"model_ref", ref()}})["type"], "install_model_accepted");
  EXPECT_EQ(until_end(s).back()["type"], "install_model_failed");
  EXPECT_FALSE(std::filesystem::exists(target()));
  EXPECT_FALSE(std::filesystem::exists(target().string() + ".part"));
  EXPECT_TRUE(peer_frames("model_added").empty());
  EXPECT_TRUE(window_events("model_install:done").empty());
}

TEST_F(PhoneInstall, ThePhoneLeavingMidDownloadDoesNotStopTheInstall) {
  FakeReleaseHost::Asset slow;
  slow.body = model_bytes(300'000);
  slow.drip = 20ms;
  slow.drip_bytes = 16 * 1024;
  hub.cdn().add_asset(std::string("/repos/") + kRepo + "/" + kModelFile, slow);
  auto s = session();
  ASSERT_EQ(install(s, {{"model_ref", ref()}})["type"], "install_model_accepted");
  ASSERT_TRUE(next(s, 20s)) << "the download is under way";
  s.reset();  // the session ends: its queue closes

  ASSERT_TRUE(soon([&] { return !peer_frames("model_added").empty(); }, 30s)) << "another phone still hears of it";
  EXPECT_EQ(peer_frames("model_added")[0]["display_name"], "Tiny Llama One");
  EXPECT_TRUE(std::filesystem::exists(target()));
  EXPECT_TRUE(llm::server::sidecar::read_sidecar(target()));
  // The window hears the end once, after the phones are told.
  EXPECT_TRUE(soon([&] { return !window_events("model_install:done").empty(); }, 20s));
  EXPECT_EQ(window_events("model_install:done").size(), 1u);
}

// A hub nothing answers on: a loopback port reserved for this test and never listened on.
state::BootOptions boot_with_hub_out_of_reach() {
  const auto port = reserve_port();
  if (!port) throw std::runtime_error("no free port");
  state::BootOptions boot;
  boot.hub.hub_web_base = "http://127.0.0.1:" + std::to_string(*port);
  boot.hub.allow_loopback_http = true;
  return boot;
}

class PhoneInstallOffline : public HandlerFixture {
 protected:
  PhoneInstallOffline() : HandlerFixture(boot_with_hub_out_of_reach()) {}
};

// A download that cannot reach the hub is named as the failed fetch it is: not as a model that failed to
// load, nor as an engine that could not start.
TEST_F(PhoneInstallOffline, AHubOutOfReachFailsTheInstallAsAFailedFetch) {
  LogCapture logs;
  auto s = session();
  const std::string model_ref = std::string(kRepo) + ":" + kModelFile;
  ASSERT_TRUE(send(s, {{"type", "install_model"}, {"request_id", "i"}, {"model_ref", model_ref}}).has_value());
  EXPECT_EQ(next(s), (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
  EXPECT_EQ(next(s, 30s), (json{{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "pull_failed"}}));

  // A passing failure: the row waits paused for a Resume, as the window's own would, and says why.
  ASSERT_TRUE(soon([&] { return logs.has("download queue: item paused after a failure"); }, 20s));
  std::vector<json> paused;
  for (const auto& e : window_->events()) {
    EXPECT_NE(e.name, "model_install:failed");
    if (e.name == "model_install:paused") paused.push_back(json::parse(e.payload));
  }
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["id"], kInstallId);
  EXPECT_EQ(paused[0]["failure_class"], "connection_lost");
  EXPECT_TRUE(quiet(s, 300ms)) << "nothing follows the failure";
}

class PhoneReinstall : public PhoneInstall {
 protected:
  PhoneReinstall() : PhoneInstall(true) {
    private_llama_standin(home_.app_data() / "llama");
    hub.add_repo(kRepo, {{kModelFile, standin_gguf()}, {"mmproj-Tiny-f16.gguf", model_bytes(1000)}});
  }
  ~PhoneReinstall() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }
  std::optional<int> child_pid() {
    auto slot = state_->llama_server_child->lock_blocking();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }
};

// A phone adding the projector to the file the server serves: the server restarts so it loads it, as after
// the window's install.
TEST_F(PhoneReinstall, AProjectorAddedToTheServedFileRestartsItsServer) {
  std::filesystem::create_directories(target().parent_path());
  { std::ofstream(target(), std::ios::binary) << standin_gguf(); }
  auto started = run(llm::engine::swap::replace_server(state_->engine_context(), state_->engine_record(), target()));
  ASSERT_TRUE(started.has_value());
  const int before = started->pid;

  auto s = session();
  ASSERT_EQ(install(s, {{"model_ref", ref()}, {"mmproj_ref", ref("mmproj-Tiny-f16.gguf")}})["type"],
            "install_model_accepted");
  ASSERT_EQ(until_end(s).back()["type"], "install_model_done");
  const auto after = child_pid();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, before);
  EXPECT_EQ(*state_->running_model_path->read_blocking(), target().string());
  EXPECT_EQ(window_events("model_install:done").size(), 1u);
  EXPECT_EQ(window_events("model_install:warning").size(), 0u) << "phones never wait on a test run";
}

// A download the window's queue holds paused (here restored at the start from the entry its install left,
// the hub's digest in it) goes on when a phone installs the same model: fetched from the bytes already on
// disk, the phone following it to its end; the window's row finishes it as its own.
TEST_F(PhoneInstall, AnInstallOfAPausedDownloadGoesOnWithIt) {
  const std::string bytes = model_bytes(300'000);
  constexpr std::uint64_t kKept = 100'000;
  restore_paused(bytes, kKept);
  ASSERT_EQ(window_events("model_install:paused").size(), 1u);

  auto s = session();
  EXPECT_EQ(install(s, {{"model_ref", ref()}}),
            (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
  const auto frames = until_end(s);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back(), (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", kInstallId}}));
  EXPECT_EQ(frames.front()["type"], "install_model_progress");
  EXPECT_GE(frames.front()["downloaded"].get<std::uint64_t>(), kKept);
  // The model's file is asked for once, from the bytes kept; the window's finishing may fetch its projector
  // (no Range) before or after the phone hears the end.
  EXPECT_LE(hub.cdn().storage_requests().size(), 2u);
  std::vector<std::string> ranged;
  for (const auto& r : hub.cdn().storage_ranges())
    if (!r.empty()) ranged.push_back(r);
  EXPECT_EQ(ranged, std::vector<std::string>{"bytes=" + std::to_string(kKept) + "-"});
  std::ifstream installed(target(), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == bytes);
  EXPECT_EQ(peer_frames("model_added").size(), 1u);
  // The window's row ends with its own finalisation.
  EXPECT_TRUE(soon([&] { return !window_events("model_install:done").empty(); }, 20s));
  EXPECT_TRUE(soon([&] { return !state_->download_queue->lock_blocking()->running; }, 20s));
}

// A phone's install of a model the window's queue is fetching follows that download: the file is fetched
// once, the phone hears its progress and its end, and the window's row finishes it as its own. Cancelled
// from the window, the phone is told the install failed.
TEST_F(PhoneInstall, AnInstallOfARunningDownloadFollowsIt) {
  struct Case {
    const char* file;
    bool cancel;
  } cases[] = {{"Running-Q4_K_M.gguf", false}, {"Cancelled-Q4_K_M.gguf", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = model_bytes(300'000);
    hub.add_file(kRepo, c.file, {.body = bytes, .drip = 5ms, .drip_bytes = 16 * 1024});
    // The hub holds the row's answer, so the row runs until the phone has joined it.
    hub.set_slow_delay(10min);
    hub.trouble(FakeHub::Host::hub, FakeHub::resolve_path(kRepo, c.file), FakeHub::Trouble::slow);
    const std::string id = op::sanitize_install_id(ref(c.file));
    auto queued = run(ipc::commands::models::install::install_model(window_, state_, ref(c.file), std::nullopt,
                                                                    false, hub.endpoints()));
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(*queued, id);
    ASSERT_TRUE(soon([&] { return state_->download_queue->lock_blocking()->running; }, 20s));

    auto s = session();
    EXPECT_EQ(install(s, {{"model_ref", ref(c.file)}}),
              (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", id}}));
    if (c.cancel) run(downloads::queue::cancel(state_->download_queue, id));
    hub.set_slow_delay(0ms);
    const auto frames = until_end(s);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(soon([&] { return !state_->download_queue->lock_blocking()->running; }, 20s));
    const auto fetched = hub.file_requests();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), FakeHub::resolve_path(kRepo, c.file)), c.cancel ? 0 : 1);
    if (c.cancel) {
      EXPECT_EQ(frames.back(), (json{{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "pull_failed"}}));
      EXPECT_FALSE(std::filesystem::exists(target(c.file)));
      continue;
    }
    EXPECT_EQ(frames.back(), (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", id}}));
    EXPECT_EQ(frames.front()["type"], "install_model_progress");
    std::ifstream installed(target(c.file), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == bytes);
    EXPECT_TRUE(soon([&] { return window_events("model_install:done").size() == 1; }, 20s));
  }
  EXPECT_TRUE(window_events("model_install:failed").size() == 1) << "the cancelled row's own, once";
}

// A phone's download is a row of the queue like the window's own: in the state file from its start with the
// door that started it, paused with its bytes by a passing failure (its row reads paused with the failure's
// class, so the window's paused sentence and Resume; the phone hears its install failed with the code its
// frames have), resumed with a Range from the part file's end once the cause is gone, by the window's Resume or
// the phone asking again, and finished as the phone's install: its projector, its sidecar, every phone told, no
// test run, nothing activated.
TEST_F(PhoneInstall, APhoneStartedDownloadThatAPassingFailureStopsWaitsPausedAndResumeFinishesIt) {
  namespace dp = ::quorva::downloads::persistence;
  struct Case {
    const char* name;
    const char* file;
    // Makes the download fail part-way; `cdn` is the file's address at the hub's storage.
    std::function<void(const std::string& bytes, const std::string& cdn)> fail;
    // Takes the cause away again.
    std::function<void(const std::string& bytes, const std::string& cdn)> mend;
    const char* failure_class;
    const char* phone_reason;  // the phone's words: the hub's failure, or one on this computer
    bool phone_again;  // the phone's second request resumes it, else the window's Resume
  };
  std::optional<FullDisk> full_disk;
  std::filesystem::path room_taken;
  std::vector<Case> cases = {
      {"the connection is lost", "Lost-Q4_K_M.gguf",
       [this](const std::string& bytes, const std::string& cdn) {
         hub.cdn().add_asset(cdn, {.body = bytes, .cut_after = 120'000});
       },
       [this](const std::string& bytes, const std::string& cdn) { hub.cdn().add_asset(cdn, {.body = bytes}); },
       "connection_lost", "pull_failed", false},
      {"the disk is full", "Full-Q4_K_M.gguf",
       [&](const std::string& bytes, const std::string& cdn) {
         hub.cdn().add_asset(cdn, {.body = bytes});
         // The models folder has room for the file once a filler leaves it; until then for 128 KiB of it.
         full_disk.emplace(target().parent_path(), 512 * 1024);
         ASSERT_TRUE(full_disk->mounted()) << full_disk->why_not();
         room_taken = full_disk->take_room(384 * 1024);
       },
       [&](const std::string&, const std::string&) { std::filesystem::remove(room_taken); },
       "disk_full", "io", true},
  };
  // Without a mount namespace of its own (no CAP_SYS_ADMIN) the process cannot make a full disk.
  if (const auto why = FullDisk::refused()) {
    std::erase_if(cases, [](const Case& c) { return std::string_view(c.name) == "the disk is full"; });
    std::cout << "[   NOTE   ] the full disk is left out: " << *why << "\n";
  }
  auto s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = op::sanitize_install_id(ref(c.file));
    const std::string bytes = model_bytes(300'000);
    const std::string cdn = std::string("/repos/") + kRepo + "/" + c.file;
    const auto ranges_before = hub.cdn().storage_ranges().size();
    const auto added_before = peer_frames("model_added").size();
    hub.add_file(kRepo, c.file, {.body = bytes});
    c.fail(bytes, cdn);
    if (HasFatalFailure()) return;
    // The hub holds its answer until the row is listed.
    hub.set_slow_delay(10min);
    hub.trouble(FakeHub::Host::hub, FakeHub::resolve_path(kRepo, c.file), FakeHub::Trouble::slow);
    const std::string rid = std::string("first-") + c.file;
    ASSERT_EQ(install(s, {{"request_id", rid}, {"model_ref", ref(c.file)}, {"mmproj_ref", ref("mmproj-Tiny-f16.gguf")}}),
              (json{{"type", "install_model_accepted"}, {"request_id", rid}, {"id", id}}));
    // Listed from its start, before its first byte, saying which door started it.
    std::vector<dp::PausedEntry> listed;
    ASSERT_TRUE(eventually([&] {
      listed = run(dp::load_from(*dp::state_file_path()));
      return listed.size() == 1;
    }, 20s, 10ms));
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].kind, "gguf");
    EXPECT_EQ(listed[0].door, "phone");
    EXPECT_EQ(listed[0].mmproj_ref, ref("mmproj-Tiny-f16.gguf"));
    EXPECT_EQ(window_of("model_install:queued", id).size(), 1u);
    hub.set_slow_delay(0ms);

    // The phone's frames have no paused message: its install failed, in the words its frames use for the cause.
    EXPECT_EQ(until_end(s).back(),
              (json{{"type", "install_model_failed"}, {"request_id", rid}, {"reason", c.phone_reason}}));
    std::optional<std::uint64_t> paused_at;
    ASSERT_TRUE(eventually([&] {
      auto q = state_->download_queue->lock_blocking();
      for (const auto& slot : q->slots)
        if (slot.id == id && slot.status.kind == downloads::queue::SlotStatus::Kind::Paused && !q->running)
          paused_at = slot.status.paused_bytes;
      return paused_at.has_value();
    }, 20s, 10ms));
    const std::uint64_t kept = *paused_at;
    const auto part = ::quorva::downloads::orchestrator::part_path_for(target(c.file), "gguf.part");
    ASSERT_GT(kept, 0u) << "the part file holds " << std::filesystem::file_size(part);
    EXPECT_LT(kept, bytes.size());
    EXPECT_EQ(std::filesystem::file_size(part), kept);
    const auto paused = window_of("model_install:paused", id);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["failure_class"], c.failure_class) << paused[0];
    EXPECT_EQ(paused[0]["downloaded"], kept);
    EXPECT_TRUE(window_of("model_install:failed", id).empty()) << "its bytes are kept: never a failure";
    ASSERT_TRUE(eventually([&] {
      listed = run(dp::load_from(*dp::state_file_path()));
      return listed.size() == 1 && listed[0].bytes_downloaded == kept;
    }, 20s, 10ms));
    EXPECT_EQ(listed[0].door, "phone");

    c.mend(bytes, cdn);
    if (c.phone_again) {
      const std::string again = std::string("again-") + c.file;
      EXPECT_EQ(install(s, {{"request_id", again}, {"model_ref", ref(c.file)}}),
                (json{{"type", "install_model_accepted"}, {"request_id", again}, {"id", id}}));
      const auto frames = until_end(s);
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames.front()["type"], "install_model_progress");
      EXPECT_GE(frames.front()["downloaded"].get<std::uint64_t>(), kept) << "from its kept bytes";
      EXPECT_EQ(frames.back(), (json{{"type", "install_model_done"}, {"request_id", again}, {"id", id}}));
      // Done once the install is: its projector in its sidecar and the phones told.
      const auto sidecar = llm::server::sidecar::read_sidecar(target(c.file));
      ASSERT_TRUE(sidecar);
      EXPECT_TRUE(sidecar->mmproj_path) << "the projector the phone named";
      EXPECT_EQ(peer_frames("model_added").size(), added_before + 1);
    } else {
      ASSERT_TRUE(run(ipc::commands::models::install_queue::resume_install(
                          window_, state_->download_queue, *state_->settings->read_blocking(), id))
                      .has_value());
    }
    ASSERT_TRUE(eventually([&] { return window_of("model_install:done", id).size() == 1; }, 30s, 10ms));
    // The model from its kept bytes, then its projector whole.
    const auto ranges = hub.cdn().storage_ranges();
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(ranges_before), ranges.end()),
              (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-", ""}));
    std::ifstream installed(target(c.file), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == bytes);
    EXPECT_FALSE(std::filesystem::exists(part));
    const auto sidecar = llm::server::sidecar::read_sidecar(target(c.file));
    ASSERT_TRUE(sidecar);
    EXPECT_TRUE(sidecar->mmproj_path) << "the projector the phone named";
    EXPECT_EQ(peer_frames("model_added").size(), added_before + 1) << "announced once";
    EXPECT_TRUE(window_of("model_install:failed", id).empty());
    EXPECT_TRUE(window_events("model_install:warning").empty()) << "no test run";
    EXPECT_FALSE(active());
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*dp::state_file_path()); }, 20s, 10ms));
    EXPECT_TRUE(eventually([&] { return !state_->download_queue->lock_blocking()->running; }, 20s, 10ms));
    full_disk.reset();
  }
}

// After a restart (or a kill): the entry a phone's install left, as the program writes it, is restored as a
// paused row; the phone asking again or the window's Resume goes on from its bytes with a Range, and either
// way it is finished as that phone's install, announced to the phones once.
TEST_F(PhoneInstall, ARestoredPhoneRowGoesOnFromEitherDoorAndFinishesAsAPhoneInstall) {
  namespace dp = ::quorva::downloads::persistence;
  struct Case {
    const char* name;
    bool phone;
  };
  for (const Case c : {Case{"the phone asks again", true}, Case{"the window resumes", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target());
    std::filesystem::remove(llm::server::sidecar::sidecar_path_for(target()));
    const auto added_before = peer_frames("model_added").size();
    const auto paused_before = window_events("model_install:paused").size();
    const auto done_before = window_events("model_install:done").size();
    const auto ranges_before = hub.cdn().storage_ranges().size();
    const std::string bytes = model_bytes(300'000);
    constexpr std::uint64_t kKept = 100'000;
    restore_paused(bytes, kKept, std::string(dp::kPhoneDoor), ref("mmproj-Tiny-f16.gguf"));
    ASSERT_EQ(window_events("model_install:paused").size(), paused_before + 1);

    if (c.phone) {
      auto s = session();
      EXPECT_EQ(install(s, {{"model_ref", ref()}}),
                (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
      EXPECT_EQ(until_end(s).back(), (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", kInstallId}}));
      // Done once the install is, not once its file is whole.
      EXPECT_EQ(peer_frames("model_added").size(), added_before + 1);
      const auto sidecar = llm::server::sidecar::read_sidecar(target());
      EXPECT_TRUE(sidecar && sidecar->mmproj_path);
    } else {
      ASSERT_TRUE(run(ipc::commands::models::install_queue::resume_install(
                          window_, state_->download_queue, *state_->settings->read_blocking(), kInstallId))
                      .has_value());
    }
    // The finishing tells the phones before the window.
    ASSERT_TRUE(soon([&] { return window_events("model_install:done").size() == done_before + 1; }, 30s));
    EXPECT_EQ(peer_frames("model_added").size(), added_before + 1) << "announced once";
    const auto ranges = hub.cdn().storage_ranges();
    ASSERT_GT(ranges.size(), ranges_before);
    EXPECT_EQ(ranges[ranges_before], "bytes=" + std::to_string(kKept) + "-");
    std::ifstream installed(target(), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == bytes);
    const auto sidecar = llm::server::sidecar::read_sidecar(target());
    ASSERT_TRUE(sidecar);
    EXPECT_TRUE(sidecar->mmproj_path) << "the projector its phone named";
    EXPECT_TRUE(window_events("model_install:warning").empty()) << "no test run";
    EXPECT_FALSE(active());
    EXPECT_TRUE(soon([&] { return !state_->download_queue->lock_blocking()->running; }, 20s));
  }
}

// A model already in place (its sidecar naming it) is not fetched again: the phone hears done at once.
TEST_F(PhoneInstall, AnInstalledModelIsNotFetchedAgain) {
  auto s = session();
  ASSERT_EQ(install(s, {{"model_ref", ref()}})["type"], "install_model_accepted");
  ASSERT_EQ(until_end(s).back()["type"], "install_model_done");
  const auto asked = hub.file_requests().size();
  EXPECT_EQ(install(s, {{"model_ref", ref()}}),
            (json{{"type", "install_model_accepted"}, {"request_id", "i"}, {"id", kInstallId}}));
  EXPECT_EQ(until_end(s).back(), (json{{"type", "install_model_done"}, {"request_id", "i"}, {"id", kInstallId}}));
  EXPECT_EQ(hub.file_requests().size(), asked) << "no request";
  EXPECT_EQ(peer_frames("model_added").size(), 2u) << "the phones hear of it as after any install";
}

TEST_F(PhoneInstall, ATargetAQueuedDownloadWritesIsRefusedBeforeAcceptance) {
  // Another repository's file of the same name, held back at the hub so its queue entry stays live.
  hub.add_repo("other/Tiny-GGUF", {{kModelFile, model_bytes(1000)}});
  hub.set_slow_delay(5s);
  hub.trouble(FakeHub::Host::hub, std::string("/other/Tiny-GGUF/resolve/main/") + kModelFile, FakeHub::Trouble::slow);
  auto settings = *state_->settings->read_blocking();
  auto queued = run(llm::server::download::enqueue_gguf_download(
      state_->download_queue, std::string("other/Tiny-GGUF:") + kModelFile, [](const auto&) {},
      llm::server::download::HubContext::of(settings, hub.endpoints())));
  ASSERT_TRUE(queued.has_value());

  auto s = session();
  EXPECT_EQ(install(s, {{"model_ref", ref()}}),
            (json{{"type", "install_model_failed"}, {"request_id", "i"}, {"reason", "pull_failed"}}));
  EXPECT_TRUE(quiet(s, 300ms));

  // The queued download ends, its clean-up of the part file and the list included, before the state does.
  run(downloads::queue::cancel(state_->download_queue, *queued));
  EXPECT_TRUE(soon([&] { return state_->download_queue->lock_blocking()->runs_ended.get() >= 1; }, 20s));
}

}  // namespace
}  // namespace quorva::testing
