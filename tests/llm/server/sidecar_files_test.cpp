/*
 * Checks the JSON sidecar that sits beside a model file and the lookups that depend on it. A
 * typical test creates an empty-handed model or one with a record through the fixture, calls one
 * sidecar function, then checks both the result and the bytes left on disk. Model lookup goes
 * through places(), which carries the directory list, while reads and writes start from the
 * model's path and derive the sidecar's. Failure cases compare the file before and after, because
 * a refused or failed write must leave the earlier record readable.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/paths.hpp"
#include "llm/server/model_files_fixture.hpp"
#include "llm/server/sidecar.hpp"

namespace quorva::llm::server::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class SidecarFiles : public testing::ModelFilesTest {};

TEST_F(SidecarFiles, ResolvesByStemOrSidecarIdInDirectoryOrder) {
  // The stem "A" exists in both directories, so the lookups below also settle which one wins: the
  // copy in dir_a_.
  const auto a1 = model(dir_a_, "A.gguf");
  model(dir_b_, "A.gguf");
  // The upper-case extension still marks a model file, although the stem itself is compared with
  // case.
  const auto b = model(dir_b_, "B.GGUF");
  sidecar(a1, record("x"));
  // An id is matched whole, ending included, so "owner-repo-B.gguf" is found even though no file
  // has that name.
  sidecar(b, record("owner-repo-B.gguf"));
  model(dir_a_, "model.gguf.part");

  EXPECT_EQ(resolve_model_path(places(), "A"), a1);
  EXPECT_EQ(resolve_model_path(places(), "x"), a1);
  EXPECT_EQ(resolve_model_path(places(), "B"), b);
  EXPECT_EQ(resolve_model_path(places(), "owner-repo-B.gguf"), b);
  EXPECT_EQ(resolve_model_path(places(), "a"), std::nullopt);    // exact, case counts
  EXPECT_EQ(resolve_model_path(places(), " A"), std::nullopt);   // no trimming
  EXPECT_EQ(resolve_model_path(places(), "model.gguf"), std::nullopt);  // ".part" is not a model file
}

TEST_F(SidecarFiles, SidecarWithoutIdDoesNotCount) {
  const auto m = model(dir_a_, "M.gguf");
  // The text is valid JSON but lacks "id", so the whole record is unreadable and its repo gives no
  // second name. The stem comes from the model file and keeps working.
  write_file(sidecar_path_for(m), R"({"repo":"o/r","mmproj_path":null})");
  EXPECT_EQ(load_sidecar(m).status, SidecarStatus::unreadable);
  EXPECT_EQ(resolve_model_path(places(), "o/r"), std::nullopt);
  EXPECT_EQ(resolve_model_path(places(), "M"), m);
}

TEST_F(SidecarFiles, EmptyModelDirsUseTheDefaultDirectory) {
  set_model_dirs({});
  const fs::path def = home_.app_data() / "models";
  // Removing the directory first means the is_directory check can pass only if the places() call
  // creates it again.
  fs::remove_all(def);
  EXPECT_EQ(places().model_dirs, std::vector<fs::path>{def});
  EXPECT_TRUE(fs::is_directory(def));
  const auto m = model(def, "D.gguf");
  EXPECT_EQ(resolve_model_path(places(), "D"), m);
}

TEST_F(SidecarFiles, ReadingIsLenientAboutMissingOptionalKeysAndStrictAboutTypes) {
  const auto m = model(dir_a_, "M.gguf");
  // An unknown key and a null optional are both accepted. The absent size_bytes and
  // vision_embedded fall back to 0 and false.
  write_file(sidecar_path_for(m), R"({"id":"m","extra":[1,2],"repo":null})");
  auto sc = read_sidecar(m);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->size_bytes, 0u);
  EXPECT_FALSE(sc->vision_embedded);

  // Rewriting drops the unknown key and writes all eleven.
  ASSERT_TRUE(write_sidecar(m, *sc));
  const std::string text = read_file(sidecar_path_for(m));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"runtime_overrides\": null"), std::string::npos);

  // Covers the ways a text is refused: empty or cut short, a top level that is not an object, a
  // wrong type, a negative size and a repeated key. Each one gives status unreadable and no
  // record, never a partly filled one.
  for (const char* bad : {"", "{", "[]", "null", R"({"id":1})", R"({"id":"m","size_bytes":-1})",
                          R"({"id":"m","id":"n"})", R"({"id":"m","vision_embedded":"yes"})"}) {
    write_file(sidecar_path_for(m), bad);
    EXPECT_EQ(load_sidecar(m).status, SidecarStatus::unreadable) << bad;
    EXPECT_EQ(read_sidecar(m), std::nullopt) << bad;
  }
  // No file at all is reported as missing, which callers can tell apart from a file that is there
  // but unreadable.
  fs::remove(sidecar_path_for(m));
  EXPECT_EQ(load_sidecar(m).status, SidecarStatus::missing);
}

TEST_F(SidecarFiles, WritesReplaceTheFileAtomicallyAndLeaveNoTemporaries) {
  const auto m = model(dir_a_, "M.gguf");
  ModelSidecar s = record("m");
  s.user_label = "Mine";
  ASSERT_TRUE(write_sidecar(m, s));
  // A hard link to the old file keeps its bytes: the write made a new file and renamed it over the sidecar.
  fs::create_hard_link(sidecar_path_for(m), dir_a_ / "old-link");
  s.user_label = "Renamed";
  ASSERT_TRUE(write_sidecar(m, s));
  // The link still points to the first file's data. Had the second write edited that file in
  // place, "Mine" would have vanished here too.
  EXPECT_NE(read_file(dir_a_ / "old-link").find("\"Mine\""), std::string::npos);
  EXPECT_EQ(read_sidecar(m)->user_label, "Renamed");
  for (const auto& e : fs::directory_iterator(dir_a_))
    EXPECT_FALSE(e.path().native().ends_with(".tmp")) << e.path();
}

// Stands in for a full disk: writes past `bytes` fail with EFBIG for the whole process while it lives.
class FileSizeLimit {
 public:
  // Keeps the old limit and signal handler for the destructor. The signal has to be ignored before
  // the limit drops: the default action of SIGXFSZ ends the process, while an ignored one lets the
  // write return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit changes. Lowering the hard limit as well could not be undone by an
    // unprivileged process.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse order: the limit goes back up before the old handler
  // returns, so no write can meet the low limit with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(SidecarFiles, AFailedWriteKeepsTheOldSidecarWhole) {
  const auto m = model(dir_a_, "M.gguf");
  ModelSidecar s = record("m");
  s.user_label = "Keep me";
  ASSERT_TRUE(write_sidecar(m, s));
  const std::string before = read_file(sidecar_path_for(m));
  testing::LogCapture logs;
  s.user_label = "Lost";
  {
    // Sixteen bytes are fewer than any encoded record needs, so the write fails on the way. The
    // inner block ends the limit before the checks, since it binds every file the process writes.
    FileSizeLimit full_disk(16);
    EXPECT_FALSE(write_sidecar(m, s));
  }
  EXPECT_EQ(read_file(sidecar_path_for(m)), before);
  EXPECT_EQ(read_sidecar(m)->user_label, "Keep me");
  // The failed write is logged exactly once.
  EXPECT_EQ(logs.count("failed to write model sidecar"), 1u);
  for (const auto& e : fs::directory_iterator(dir_a_))
    EXPECT_FALSE(e.path().native().ends_with(".tmp")) << e.path();
}

TEST_F(SidecarFiles, UpdateEditsTheCurrentRecordUnderOneLock) {
  const auto m = model(dir_a_, "M.gguf");
  sidecar(m, record("m"));
  // Many writers, each setting its own field from what it reads: none may lose another's change.
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes i while the threads are still
    // running.
    threads.emplace_back([&, i] {
      // The callback gets the record as it is on disk at that moment and returns the one to store.
      // Reading and writing must happen under the same lock, or two threads could start from the
      // same label and one letter would be lost.
      auto done = update_sidecar(m, [i](std::optional<ModelSidecar> cur) {
        std::string label = cur->user_label.value_or("");
        label += static_cast<char>('a' + i);
        cur->user_label = label;
        cur->size_bytes += 1;
        return cur;
      });
      EXPECT_TRUE(done);
    });
  }
  for (auto& t : threads) t.join();
  auto sc = read_sidecar(m);
  ASSERT_TRUE(sc);
  // Every writer adds 1 to the size and one letter to the label, so 16 writers must give 16 and
  // 16. The order of the letters is left open, since threads may run in any order.
  EXPECT_EQ(sc->size_bytes, static_cast<std::uint64_t>(kWriters));
  EXPECT_EQ(sc->user_label->size(), static_cast<std::size_t>(kWriters));
}

TEST_F(SidecarFiles, UpdateThatWritesNothingLeavesTheFile) {
  const auto m = model(dir_a_, "M.gguf");
  write_file(sidecar_path_for(m), "{broken");
  // An unreadable sidecar reaches the callback as an empty optional, and returning an empty
  // optional means "write nothing".
  auto done = update_sidecar(m, [](std::optional<ModelSidecar> cur) {
    EXPECT_FALSE(cur);
    return std::optional<ModelSidecar>{};
  });
  // The outer value says the update did not fail, the inner one that no record was written. Only a
  // real replacement sets the broken file aside, so none appears here.
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(read_file(sidecar_path_for(m)), "{broken");
  EXPECT_FALSE(exists(dir_a_ / "M.json.unreadable"));
}

TEST_F(SidecarFiles, ReplacingAnUnreadableSidecarKeepsItAside) {
  const auto m = model(dir_a_, "M.gguf");
  // The closing quote is missing, as after a slip in hand editing. The write below must not
  // destroy what the user typed.
  write_file(sidecar_path_for(m), R"({"id":"m","user_label":"typo,})");
  ASSERT_TRUE(write_sidecar(m, record("m")));
  EXPECT_EQ(read_file(dir_a_ / "M.json.unreadable"), R"({"id":"m","user_label":"typo,})");
  EXPECT_EQ(read_sidecar(m), record("m"));
}

TEST_F(SidecarFiles, ProjectorPathThatIsNotUtf8IsNotWritten) {
  const auto m = model(dir_a_, "M.gguf");
  sidecar(m, record("m"));
  const std::string before = read_file(sidecar_path_for(m));
  testing::LogCapture logs;
  // The byte 0xFF never occurs in UTF-8, but a POSIX path may hold it, and JSON text could not
  // carry it. The write is refused before the old file is touched.
  EXPECT_FALSE(write_sidecar(m, record("m", fs::path("/x/mmproj-\xff.gguf"))));
  EXPECT_EQ(read_file(sidecar_path_for(m)), before);
  // The refusal does not log the message that a failed file write logs.
  EXPECT_EQ(logs.count("failed to write model sidecar"), 0u);
}

TEST_F(SidecarFiles, AsyncUpdateRunsOnTheBlockingPool) {
  const auto m = model(dir_a_, "M.gguf");
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(
      ctx,
      update_sidecar_async(m,
                           [](std::optional<ModelSidecar> cur) {
                             // There is no sidecar yet, so the callback starts from nothing and
                             // the update creates the file.
                             EXPECT_FALSE(cur);
                             ModelSidecar s;
                             s.id = "fresh";
                             return std::optional(s);
                           }),
      boost::asio::use_future);
  // run() has to come before get(): this thread drives the coroutine, and waiting on the future
  // first would block for good.
  ctx.run();
  auto done = fut.get();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->id, "fresh");
  EXPECT_EQ(read_sidecar(m)->id, "fresh");
}

// Replacement goes by character, not by byte: in "Llama 3 – 8B" the space, the three-byte dash and
// the second space become exactly three hyphens. Dots are kept, so ".." survives while the slashes
// go. An invalid byte counts as one character.
TEST(SanitizeStem, KeepsSafeAsciiAndReplacesEveryOtherCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"owner/repo:file.gguf", "owner-repo-file.gguf"},
      {"Llama 3 \xE2\x80\x93 8B", "Llama-3---8B"},
      {"", ""},
      {"a--b", "a--b"},
      {"\xC3\xBC\xF0\x9F\x98\x80x", "--x"},
      {"../../etc", "..-..-etc"},
      {"a\xff" "b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_stem(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_stem(std::string(300, 'q')), std::string(200, 'q'));
  std::string long_wide;
  for (int i = 0; i < 300; ++i) long_wide += "\xC3\xBC";
  // 300 two-byte characters give 200 hyphens, so the limit counts output characters. Cutting the
  // input at 200 bytes would have left 100.
  EXPECT_EQ(sanitize_stem(long_wide), std::string(200, '-'));
}

TEST_F(SidecarFiles, VisionFromSidecarProjectorOrHead) {
  const auto plain = model(dir_a_, "plain.gguf");
  // This model has no sidecar, so the answer must come from the bytes of the model file itself.
  const auto embedded = model(dir_a_, "embedded.gguf", testing::gguf_bytes("gemma3", "", true));
  const auto flagged = model(dir_a_, "flagged.gguf");
  const auto with_proj = model(dir_a_, "withproj.gguf");
  const auto proj = model(dir_a_, "mmproj-withproj-f16.gguf");
  ModelSidecar f = record("flagged");
  f.vision_embedded = true;
  sidecar(flagged, f);
  sidecar(with_proj, record("withproj", proj));

  EXPECT_FALSE(model_supports_vision(places(), "plain"));
  EXPECT_TRUE(model_supports_vision(places(), "embedded"));
  EXPECT_TRUE(model_supports_vision(places(), "flagged"));
  EXPECT_TRUE(model_supports_vision(places(), "withproj"));
  EXPECT_FALSE(model_supports_vision(places(), "nothing"));
  // A recorded projector counts only while its file exists. The sidecar is unchanged, yet the
  // answer turns to false.
  fs::remove(proj);
  EXPECT_FALSE(model_supports_vision(places(), "withproj"));

  // A sidecar without "id" is no sidecar: the head sniff decides.
  write_file(sidecar_path_for(plain), R"({"vision_embedded":true})");
  EXPECT_FALSE(model_supports_vision(places(), "plain"));
}

// The comparison works on the text: doubled and trailing separators and "." parts are ignored,
// while case counts. ".." is not folded, because x may be a symbolic link and "x/.." then need not
// be its parent.
TEST(SamePath, IgnoresRepeatedAndTrailingSeparators) {
  EXPECT_TRUE(same_path("/a/b/c.gguf", "/a//b/c.gguf"));
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("/a/x/../b", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
}

}  // namespace
}  // namespace quorva::llm::server::sidecar
