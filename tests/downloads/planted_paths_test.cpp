// What stands at a path the program writes is outside input: a model folder may be shared or the user's own.
// Links, second names, FIFOs and folders planted at a part file's path, at an atomic write's next temporary
// and at a sidecar's temporary, against the real writers on a temporary folder: the file outside keeps its
// bytes, nothing blocks, nothing but the program's own file is installed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "downloads/download_fixture.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/part_file.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/atomic_write.hpp"
#include "support/fake_hub.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using quorva::testing::FakeHub;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;
using types::DownloadError;
namespace ev = types::event;

constexpr std::string_view kOutside = "the user's own bytes, kept outside every folder of the program";

bool is_plain_file(const fs::path& p) { return fs::symlink_status(p).type() == fs::file_type::regular; }

// The name the next atomic write of `target` takes first.
fs::path next_tmp(const fs::path& target) {
  return target.parent_path() / (target.filename().native() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(storage::atomic_write::SEQ.load()) + ".tmp");
}

struct Hints {
  std::mutex mutex;
  std::vector<std::string> told;
  types::JobEventCallback callback() {
    return [this](types::JobEvent e) {
      if (const auto* w = std::get_if<ev::WriteFailureClassified>(&e)) {
        std::lock_guard lock(mutex);
        told.push_back(w->hint);
      }
    };
  }
};

enum class Plant : std::uint8_t { symlink, hard_link, fifo, folder };

TEST(PlantedPaths, APartFilesPathHoldsOnlyTheProgramsOwnFile) {
  const std::string body = pattern(300'000, 3);
  const std::uint64_t n = 100'000;
  struct Case {
    const char* label;
    Plant plant;
    std::uint64_t resume;
    // A link is removed and the file fetched from its start; anything else stops the download, untouched.
    bool installs;
  };
  const Case cases[] = {
      {"a symbolic link at a fresh part path", Plant::symlink, 0, true},
      {"a symbolic link at a resumed part path", Plant::symlink, n, true},
      {"a second name of the user's file, fresh", Plant::hard_link, 0, true},
      {"a second name of the user's file, resumed", Plant::hard_link, n, true},
      {"a FIFO", Plant::fifo, 0, false},
      {"a FIFO at a resumed part path", Plant::fifo, n, false},
      {"a folder at a resumed part path", Plant::folder, n, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/m.gguf", {.body = body});
    TempDir dir;
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "mine.bin";
    // Longer than the offset, so a resume through the link would append to it.
    write_file(outside, std::string(kOutside) + std::string(n + 500, 'u'));
    const std::string outside_before = read_file(outside);
    TestJob job;
    job.source = host.base_url() + "/m.gguf";
    job.target = dir.path() / "m.gguf";
    job.extension = "gguf.part";
    job.settings.check_when_known = true;
    job.digest = sha256_hex(body);
    const fs::path part = dir.path() / "m.gguf.part";
    switch (c.plant) {
      case Plant::symlink: fs::create_symlink(outside, part); break;
      case Plant::hard_link: fs::create_hard_link(outside, part); break;
      case Plant::fifo: ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); break;
      case Plant::folder: fs::create_directory(part); break;
    }
    std::atomic<int> told_zero{0};
    job::SyncPolicy sync;
    sync.on_synced = [&](std::uint64_t synced) { told_zero += synced == 0 ? 1 : 0; };
    Hints hints;
    auto r = run(orchestrator::run_job_with_context(job, c.resume, nullptr, hints.callback(), {}, {}, sync));

    EXPECT_EQ(read_file(outside), outside_before) << "written through what stood at the part path";
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    if (c.installs) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(is_plain_file(job.target));
      EXPECT_TRUE(read_file(job.target) == body);
      // Nothing of the old file counts: asked from the start, and a resuming caller is told so.
      EXPECT_EQ(host.storage_ranges(), std::vector<std::string>{""});
      if (c.resume > 0) {
        EXPECT_GE(told_zero.load(), 1);
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The sentence names the path, for the row and for the window; nothing was asked or removed.
    EXPECT_NE(r.error().text().find(part.string()), std::string::npos) << r.error().display();
    EXPECT_FALSE(r.error().pauses());
    EXPECT_EQ(hints.told, std::vector<std::string>{part_file::not_a_file_sentence(part)});
    EXPECT_TRUE(host.download_requests().empty());
    EXPECT_EQ(c.plant == Plant::fifo, fs::is_fifo(fs::symlink_status(part)));
    EXPECT_EQ(c.plant == Plant::folder, fs::is_directory(fs::symlink_status(part)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(job.target)));
  }
}

// The fetch itself holds to the same test when it opens the part file, whoever called it.
TEST(PlantedPaths, TheFetchNeverOpensAFifoOrWritesThroughALink) {
  const std::string body = pattern(50'000, 4);
  FakeReleaseHost host;
  host.add_asset("/a.bin", {.body = body});
  TempDir dir;
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "mine.bin";
  write_file(outside, kOutside);
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "a.bin";
  const fs::path part = dir.path() / "a.download";

  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  SinkRecord got;
  auto sink = got.sink();
  auto r = job::resumable_fetch(job, part, 0, sink, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), part_file::not_a_file_error(part));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(part)));

  fs::remove(part);
  fs::create_symlink(outside, part);
  r = job::resumable_fetch(job, part, 20, sink, {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(read_file(outside), kOutside);
  EXPECT_TRUE(is_plain_file(part));
  EXPECT_TRUE(read_file(part) == body);
  EXPECT_EQ(got.restarts, 1);
}

// An atomic write and a sidecar write create their temporary new: a link planted at the name they would
// take first is passed over, and the file written is a file of their own.
TEST(PlantedPaths, AnAtomicWritesTemporaryIsCreatedNew) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "mine.txt";
  write_file(outside, kOutside);
  const fs::path model = dir.path() / "tiny.gguf";
  write_file(model, "GGUF");
  const struct {
    const char* label;
    fs::path target;
    std::function<bool()> write;
  } writers[] = {
      {"settings-like file", dir.path() / "state.json",
       [&] { return storage::atomic_write::write_atomic(dir.path() / "state.json", "{\"new\":1}").has_value(); }},
      {"model sidecar", llm::server::sidecar::sidecar_path_for(model),
       [&] {
         llm::server::sidecar::ModelSidecar record;
         record.id = "tiny";
         record.size_bytes = 4;
         return llm::server::sidecar::write_sidecar(model, record).has_value();
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    for (const Plant plant : {Plant::symlink, Plant::hard_link}) {
      const fs::path planted = next_tmp(w.target);
      if (plant == Plant::symlink) fs::create_symlink(outside, planted);
      else fs::create_hard_link(outside, planted);
      ASSERT_TRUE(w.write());
      EXPECT_EQ(read_file(outside), kOutside);
      EXPECT_TRUE(is_plain_file(w.target));
      EXPECT_NE(read_file(w.target), kOutside);
      fs::remove(planted);
    }
  }
}

// A whole file on disk is finished from disk: a restored entry (here at 0 bytes, as a kill before the first
// checkpoint leaves it) whose part file is the whole file is checked against a digest known here with no
// request at all, or asked for from where it ends (an empty answer) when only its size is unknown; a digest
// that does not match removes it and says so. Without any digest the bytes past the checkpoint are not
// trusted: they are fetched again.
TEST(WholeOnDisk, APartFileHoldingTheWholeFileIsCheckedBeforeAnyBodyIsRead) {
  const std::string body = pattern(400'000, 5);
  const std::uint64_t checkpoint = 150'000;
  std::string wrong = body;
  for (std::size_t i = 300'000; i < 300'016; ++i) wrong[i] = static_cast<char>(~wrong[i]);
  struct Case {
    const char* label;
    std::string on_disk;
    std::uint64_t entry;             // the checkpoint the entry records
    bool digest;                     // the job knows the file's digest
    bool total_known;                // the entry records the whole size
    std::vector<std::string> asked;  // the Range headers sent
    bool installed;                  // else it fails on its digest, its part file gone
  };
  const std::string from_checkpoint = "bytes=" + std::to_string(checkpoint) + "-";
  const std::string from_end = "bytes=" + std::to_string(body.size()) + "-";
  const Case cases[] = {
      {"whole and right, entry at 0", body, 0, true, true, {}, true},
      {"whole and right, entry at a checkpoint", body, checkpoint, true, true, {}, true},
      {"whole and right, size unknown", body, 0, true, false, {from_end}, true},
      {"whole but wrong past the checkpoint", wrong, checkpoint, true, true, {}, false},
      {"whole but wrong, size unknown", wrong, checkpoint, true, false, {from_end}, false},
      {"whole, no digest to check it", wrong, checkpoint, false, true, {from_checkpoint}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/m.gguf", {.body = body});
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/m.gguf";
    job.target = dir.path() / "m.gguf";
    job.extension = "gguf.part";
    job.settings.check_when_known = true;
    if (c.digest) job.digest = sha256_hex(body);
    const fs::path part = dir.path() / "m.gguf.part";
    write_file(part, c.on_disk);
    std::vector<std::uint64_t> wholes;
    job::SyncPolicy sync;
    sync.on_synced = [](std::uint64_t) {};
    sync.known_total = c.total_known ? body.size() : 0;
    sync.on_whole = [&](std::uint64_t whole) -> boost::asio::awaitable<void> {
      wholes.push_back(whole);
      co_return;
    };
    auto r = run(orchestrator::run_job_with_context(job, c.entry, nullptr, {}, {}, {}, sync));
    EXPECT_EQ(host.storage_ranges(), c.asked);
    EXPECT_EQ(wholes, std::vector<std::uint64_t>{body.size()});
    if (c.installed) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(read_file(job.target) == body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), DownloadError::Kind::ChecksumMismatch);
      EXPECT_FALSE(fs::exists(job.target));
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

// The hub names a file's digest only in its answer: one request from where the part file ends names it, with
// an empty answer; a whole part file it matches is installed, one it does not match is removed. An answer that
// names no digest checks nothing: the bytes past the checkpoint are asked for again.
TEST(WholeOnDisk, AWholePartFileIsHeldToTheDigestTheAnswerNames) {
  FakeHub hub;
  const std::string body = pattern(256 * 1024, 6);
  hub.add_repo("o/r", {{"m.gguf", body}, {"unnamed.gguf", body}});
  hub.set_linked_etag("o/r", "unnamed.gguf", std::nullopt);
  const std::uint64_t checkpoint = 64 * 1024;
  struct Case {
    const char* label;
    const char* file;
    bool altered;  // past the checkpoint
    std::vector<std::string> asked;
    bool installed;
  };
  const std::string from_end = "bytes=" + std::to_string(body.size()) + "-";
  const std::string from_checkpoint = "bytes=" + std::to_string(checkpoint) + "-";
  const Case cases[] = {
      {"named, matching", "m.gguf", false, {from_end}, true},
      {"named, not matching", "m.gguf", true, {from_end}, false},
      {"not named", "unnamed.gguf", true, {from_end, from_checkpoint}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TestJob job;
    job.source = hub.origin(FakeHub::Host::hub) + FakeHub::resolve_path("o/r", c.file);
    job.target = dir.path() / "m.gguf";
    job.extension = "gguf.part";
    job.settings.check_when_known = true;
    job.settings.linked_facts = true;
    std::string on_disk = body;
    if (c.altered) on_disk[200'000] ^= 0x5a;
    write_file(dir.path() / "m.gguf.part", on_disk);
    const std::size_t before = hub.cdn().storage_ranges().size();
    std::vector<std::uint64_t> synced;
    job::SyncPolicy sync;
    sync.on_synced = [&](std::uint64_t bytes) { synced.push_back(bytes); };
    auto r = run(orchestrator::run_job_with_context(job, checkpoint, nullptr, {}, {}, {}, sync));
    const auto ranges = hub.cdn().storage_ranges();
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()), c.asked);
    EXPECT_EQ(r.has_value(), c.installed);
    EXPECT_FALSE(fs::exists(dir.path() / "m.gguf.part"));
    if (c.installed) {
      EXPECT_TRUE(read_file(job.target) == body);
    } else {
      EXPECT_EQ(r.error().kind(), DownloadError::Kind::ChecksumMismatch);
      EXPECT_FALSE(fs::exists(job.target));
    }
    // The kept bytes count as synced once made durable; going back to the checkpoint says so too.
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.front(), body.size());
    if (c.asked.size() == 2) {
      EXPECT_NE(std::find(synced.begin(), synced.end(), checkpoint), synced.end());
    }
  }
}

}  // namespace
}  // namespace quorva::downloads::testing
