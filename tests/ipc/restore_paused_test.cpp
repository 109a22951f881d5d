// The start-up restore of paused downloads: which saved entries come back, what the window hears and what
// the log says, with "downloads-state.json" written by hand as a user or an older version may leave it.

#include "ipc/commands/models/restore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "command_fixture.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/server/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace dq = ::quorva::downloads::queue;
namespace dp = ::quorva::downloads::persistence;
namespace restore = ipc::commands::models::restore;
using ::quorva::downloads::testing::TestJob;

class RestorePaused : public CommandFixture {
 protected:
  fs::path state_file_ = *dp::state_file_path();
  fs::path models_ = live().download_paths.llm;
  std::vector<std::string> made_;  // ids the job maker was asked for

  restore::JobMaker maker() {
    return [this](const std::string& ref, const std::string& id) -> std::shared_ptr<const ::quorva::downloads::job::DownloadJob> {
      made_.push_back(id);
      const auto target = llm::server::hf_ref::target_path_for_ref(ref, models_);
      if (!target) return nullptr;
      auto j = std::make_shared<TestJob>();
      j->id_text = id;
      j->source = "http://127.0.0.1:9/" + ref;
      j->target = *target;
      j->extension = "gguf.part";
      return j;
    };
  }

  void save(const json& file) {
    fs::create_directories(state_file_.parent_path());
    write_file(state_file_, file.dump(2));
  }
  // A part file of `bytes` bytes for the reference's file name.
  void part(const std::string& file_name, std::size_t bytes) {
    fs::create_directories(models_);
    write_file(models_ / (fs::path(file_name).stem().string() + ".gguf.part"), std::string(bytes, 'x'));
  }
  void run() {
    boost::asio::co_spawn(runtime_.executor(), restore::restore_paused_downloads(app_, state_, maker()),
                          boost::asio::use_future)
        .get();
  }
  json listed() { return ok("list_install_queue"); }
  std::vector<std::string> window() {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  static json entry(std::string id, std::string ref, std::uint64_t bytes, std::optional<std::string> kind = "gguf") {
    json e = {{"id", id}, {"model_ref", ref}, {"bytes_downloaded", bytes}};
    if (kind) e["kind"] = *kind;
    return e;
  }
};

TEST_F(RestorePaused, NoFileIsSilent) {
  LogCapture logs;
  run();
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(listed(), json::array());
}

TEST_F(RestorePaused, AnUnknownVersionOrAMalformedFileRestoresNothingWithOneWarning) {
  for (const auto& [text, warning] : std::vector<std::pair<std::string, std::string>>{
           {json{{"version", 2}, {"paused", json::array({entry("o-r-m.gguf", "o/r:m.gguf", 5)})}}.dump(),
            "downloads-state.json unknown version; ignoring"},
           // Damaged: what reads is restored (here nothing), the file is kept aside for the notice.
           {R"({"version":1,"paused":[{"id":1}]})", "downloads-state.json damaged; restoring the entries that read"},
       }) {
    part("m.gguf", 5);
    fs::create_directories(state_file_.parent_path());
    write_file(state_file_, text);
    LogCapture logs;
    run();
    EXPECT_EQ(logs.count(warning), 1u) << warning;
    EXPECT_TRUE(app_->events().empty());
    EXPECT_EQ(listed(), json::array());
  }
}

TEST_F(RestorePaused, GoodEntriesComeBackPausedAndBadOnesAreSkippedEachWithItsWarning) {
  part("good.gguf", 700);
  part("nokind.gguf", 10);
  part("img.gguf", 10);
  part("other.gguf", 10);
  part("sub.gguf", 10);
  part("x.gguf", 10);
  part("gguf.bin", 10);
  // "gone.gguf" has no part file.
  const json file = {
      {"version", 1},
      {"paused",
       json::array({
           entry("o-r-good.gguf", "o/r:good.gguf", 700),
           entry("o-r-nokind.gguf", "o/r:nokind.gguf", 10, std::nullopt),  // "gguf" by default
           entry("o-r-img.gguf", "o/r:img.gguf", 10, "image"),
           entry("o-r-gone.gguf", "o/r:gone.gguf", 10),
           entry("victim", "o/r:other.gguf", 10),               // an id that is not its reference's
           entry("o-r-..-x.gguf", "o/r:../x.gguf", 10),         // a path out of the folder
           entry("o-r-x.gguf", "o/r?a=b:x.gguf", 10),           // a repository holding "?"
           entry("o-r-sub-sub.gguf", "o/r:sub/sub.gguf", 10),   // a sub-folder file is fine
           entry("o-r-gguf.bin", "o/r:gguf.bin", 10),           // not a GGUF file
           entry("o-r-good.gguf", "o/r:good.gguf", 700),        // the same id again
       })}};
  save(file);
  const std::string before = read_file(state_file_);
  LogCapture logs;
  run();

  EXPECT_EQ(listed(), json::parse(R"([
      {"id":"o-r-good.gguf","state":"paused","downloaded":700,"total":0,"model_ref":"o/r:good.gguf"},
      {"id":"o-r-nokind.gguf","state":"paused","downloaded":10,"total":0,"model_ref":"o/r:nokind.gguf"},
      {"id":"o-r-sub-sub.gguf","state":"paused","downloaded":10,"total":0,"model_ref":"o/r:sub/sub.gguf"}])"));
  EXPECT_EQ(window(), (std::vector<std::string>{
                          R"(model_install:paused {"id":"o-r-good.gguf","downloaded":700,"total":0})",
                          R"(model_install:paused {"id":"o-r-nokind.gguf","downloaded":10,"total":0})",
                          R"(model_install:paused {"id":"o-r-sub-sub.gguf","downloaded":10,"total":0})",
                          R"(model_install:paused {"id":"o-r-good.gguf","downloaded":700,"total":0})",
                      }));
  EXPECT_EQ(logs.field_of("restoring paused downloads", "count"), "10");
  EXPECT_EQ(logs.field_of("skipping restore of unknown kind", "kind"), "image");
  EXPECT_EQ(logs.count("paused entry's .part file missing; dropping entry"), 1u);
  EXPECT_EQ(logs.count("paused entry had unparseable model_ref; skipping"), 2u);
  EXPECT_EQ(logs.count("paused entry failed the install checks; skipping"), 2u);
  // No warning names an entry.
  for (const auto& r : logs.records())
    for (const auto& [k, v] : r.fields) EXPECT_EQ(v.find("victim"), std::string::npos) << r.message;
  // The file stays as it was; nothing starts.
  EXPECT_EQ(read_file(state_file_), before);
  EXPECT_EQ(std::count(made_.begin(), made_.end(), "victim"), 0);
}

// An entry that names its file's size (a download running or paused when the program stopped) is listed and
// announced with it; pausing it again still knows it.
TEST_F(RestorePaused, AnEntryWithItsTotalIsListedAndAnnouncedWithIt) {
  part("m.gguf", 10);
  json e = entry("o-r-m.gguf", "o/r:m.gguf", 10);
  e["total_bytes"] = 5000;
  save({{"version", 1}, {"paused", json::array({e})}});
  run();
  EXPECT_EQ(listed(), json::parse(R"([{"id":"o-r-m.gguf","state":"paused","downloaded":10,"total":5000,"model_ref":"o/r:m.gguf"}])"));
  EXPECT_EQ(window(), std::vector<std::string>{R"(model_install:paused {"id":"o-r-m.gguf","downloaded":10,"total":5000})"});
}

TEST_F(RestorePaused, AnEntryWhoseTargetAnotherDownloadWritesIsSkipped) {
  part("m.gguf", 10);
  // Two repositories' files of one name: one target, one part file.
  save({{"version", 1},
        {"paused", json::array({entry("a-r-m.gguf", "a/r:m.gguf", 10), entry("b-r-m.gguf", "b/r:m.gguf", 10)})}});
  LogCapture logs;
  run();
  EXPECT_EQ(listed(), json::parse(R"([{"id":"a-r-m.gguf","state":"paused","downloaded":10,"total":0,"model_ref":"a/r:m.gguf"}])"));
  EXPECT_EQ(logs.count("paused entry's target is in use by another download; skipping"), 1u);
  EXPECT_EQ(window().size(), 1u);
}

TEST_F(RestorePaused, ARestoredEntryCancelledGoesWithItsPartFileAndLeavesTheStateFile) {
  part("m.gguf", 10);
  save({{"version", 1}, {"paused", json::array({entry("o-r-m.gguf", "o/r:m.gguf", 10)})}});
  run();
  ASSERT_EQ(ok("cancel_install_by_id", {{"installId", "o-r-m.gguf"}}), nullptr);
  EXPECT_EQ(listed(), json::array());
  EXPECT_FALSE(fs::exists(models_ / "m.gguf.part"));
  EXPECT_FALSE(fs::exists(state_file_));
  EXPECT_EQ(window().back(), R"(model_install:failed {"id":"o-r-m.gguf","reason":"cancelled"})");
}

// A stop between the file's rename and the end of its install leaves the model in place and its entry listed
// without a part file. The file is the install when its sidecar (written before the rename) says so, or, without
// one, when it has the entry's size and digest: its sidecar is written, the entry leaves the list file. Any
// other file at the target is not taken for it.
TEST_F(RestorePaused, AFileInPlaceIsTheInstallOnlyWhenItsRecordMatches) {
  namespace sc = llm::server::sidecar;
  const std::string body = ::quorva::downloads::testing::pattern(4096, 7);
  const std::string digest = ::quorva::downloads::testing::sha256_hex(body);
  std::string flipped = body;
  flipped[100] = static_cast<char>(~flipped[100]);
  struct Case {
    std::string name;
    std::string on_disk;
    std::optional<std::uint64_t> total;
    std::optional<std::string> sha256;
    std::optional<sc::ModelSidecar> sidecar;
    bool installed;
  };
  sc::ModelSidecar ours{.id = "o-r-m.gguf", .repo = "o/r", .size_bytes = body.size()};
  sc::ModelSidecar other = ours;
  other.id = "a-b-m.gguf";
  sc::ModelSidecar short_record = ours;
  short_record.size_bytes = body.size() - 1;
  const std::vector<Case> cases = {
      {"size and digest match", body, body.size(), digest, std::nullopt, true},
      {"size matches, no digest recorded", body, body.size(), std::nullopt, std::nullopt, true},
      {"the sidecar written before the rename", body, std::nullopt, std::nullopt, ours, true},
      {"a byte differs", flipped, body.size(), digest, std::nullopt, false},
      {"one byte short", body.substr(1), body.size(), std::nullopt, std::nullopt, false},
      {"no size recorded and no sidecar", body, std::nullopt, digest, std::nullopt, false},
      {"another install's sidecar", body, body.size(), std::nullopt, other, false},
      {"a sidecar of another size", body, std::nullopt, std::nullopt, short_record, false},
      {"the sidecar's size but not the entry's", body, body.size() + 1, std::nullopt, ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_);
    fs::create_directories(models_);
    write_file(models_ / "m.gguf", c.on_disk);
    if (c.sidecar) {
      ASSERT_TRUE(sc::write_sidecar(models_ / "m.gguf", *c.sidecar));
    }
    json e = entry("o-r-m.gguf", "o/r:m.gguf", 2048);
    if (c.total) e["total_bytes"] = *c.total;
    if (c.sha256) e["sha256"] = *c.sha256;
    save({{"version", 1}, {"paused", json::array({e})}});
    LogCapture logs;
    run();

    EXPECT_TRUE(window().empty());
    EXPECT_EQ(listed(), json::array());
    EXPECT_EQ(read_file(models_ / "m.gguf"), c.on_disk);
    const auto record = sc::read_sidecar(models_ / "m.gguf");
    if (c.installed) {
      EXPECT_EQ(logs.count("paused entry's file is already installed; dropping entry"), 1u);
      EXPECT_EQ(logs.count("paused entry's .part file missing; dropping entry"), 0u);
      // Told once: the entry has left the list file.
      EXPECT_FALSE(fs::exists(state_file_));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->id, "o-r-m.gguf");
      EXPECT_EQ(record->repo, std::optional<std::string>("o/r"));
      EXPECT_EQ(record->size_bytes, body.size());
    } else {
      EXPECT_EQ(logs.count("paused entry's file is already installed; dropping entry"), 0u);
      EXPECT_EQ(logs.count("paused entry's .part file missing; dropping entry"), 1u);
      EXPECT_TRUE(fs::exists(state_file_));
      EXPECT_EQ(record, c.sidecar);
    }
  }
}

// The list file written again after such an entry keeps every entry that was restored.
TEST_F(RestorePaused, AnInstalledEntryLeavesTheListFileAndTheOthersStay) {
  const std::string body = ::quorva::downloads::testing::pattern(4096, 9);
  fs::create_directories(models_);
  write_file(models_ / "done.gguf", body);
  part("m.gguf", 10);
  json installed = entry("o-r-done.gguf", "o/r:done.gguf", 4096);
  installed["total_bytes"] = body.size();
  save({{"version", 1}, {"paused", json::array({installed, entry("o-r-m.gguf", "o/r:m.gguf", 10)})}});
  run();
  EXPECT_EQ(listed(), json::parse(R"([{"id":"o-r-m.gguf","state":"paused","downloaded":10,"total":0,"model_ref":"o/r:m.gguf"}])"));
  const auto saved =
      boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "o-r-m.gguf");
}

// Only the program's own part file is resumed. A link at a restored entry's part path is removed (what it names
// keeps its bytes) and the row comes back at 0, to start afresh; a FIFO there is neither opened nor removed,
// and the row comes back as it was, for its Resume to say what stands there. Nothing blocks.
TEST_F(RestorePaused, APlantedPartPathIsNeverFollowedNorRemoved) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "mine.bin";
  const std::string mine(800, 'u');
  write_file(outside, mine);
  fs::create_directories(models_);
  fs::create_symlink(outside, models_ / "linked.gguf.part");
  ASSERT_EQ(::mkfifo((models_ / "fifo.gguf.part").c_str(), 0600), 0);
  save({{"version", 1},
        {"paused", json::array({entry("o-r-linked.gguf", "o/r:linked.gguf", 700),
                                entry("o-r-fifo.gguf", "o/r:fifo.gguf", 700)})}});
  run();
  EXPECT_EQ(listed(), json::parse(R"([
      {"id":"o-r-linked.gguf","state":"paused","downloaded":0,"total":0,"model_ref":"o/r:linked.gguf"},
      {"id":"o-r-fifo.gguf","state":"paused","downloaded":700,"total":0,"model_ref":"o/r:fifo.gguf"}])"));
  EXPECT_EQ(read_file(outside), mine);
  EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "linked.gguf.part")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(models_ / "fifo.gguf.part")));
}

}  // namespace
}  // namespace quorva::testing
