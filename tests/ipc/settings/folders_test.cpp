// The download folders: the write probe, folder creation, the language-model folder kept in step with the
// model folders, and the folder picker.
#include "ipc/commands/settings/folders.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/command_fixture.hpp"

namespace quorva::ipc::commands::settings::folders {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fixture that adds one shorthand for the set command, one base folder and one folder listing.
// Most tests send a command by name and then compare up to four views of the result: the answer's
// JSON, the live record, the stored record and what lies on disk.
class DownloadFolders : public testing::CommandFixture {
 protected:
  ipc::CallAnswer set_path(const std::string& kind, const std::string& path) {
    return call("set_download_path", {{"kind", kind}, {"path", path}});
  }
  // No helper here creates this folder. The refusal test needs it absent, and the others make the
  // parts they need below it.
  fs::path root() const { return home_.home() / "dl"; }
  // Sorted because directory_iterator gives no fixed order. Dot files and links are listed under
  // their own names, so a probe left behind would show up. The folder must exist, or the iterator
  // throws.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(DownloadFolders, RefusedKindsAndPathsTouchNothing) {
  const auto before = live();
  // Each row breaks one rule and keeps the other argument valid. The long path is "/" plus 4096
  // letters, 4097 bytes in all. U+0085 is a control character written as two bytes, neither in the
  // ASCII control range, so a check for bytes below 0x20 alone would let it pass.
  struct Case {
    const char* label;
    std::string kind;
    std::string path;
  } cases[] = {
      {"upper-case kind", "LLM", (root() / "a").string()},
      {"unknown kind", "models", (root() / "a").string()},
      {"relative path", "llm", "dl/a"},
      {"empty path", "llm", ""},
      {"4097 bytes", "image", "/" + std::string(4096, 'p')},
      {"a tab", "lora", (root() / "a\tb").string()},
      {"a newline", "lora", (root() / "a\nb").string()},
      {"U+0085", "lora", (root() / "a\xc2\x85").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = set_path(c.kind, c.path);
    EXPECT_EQ(answer.json, R"({"kind":"invalid_input"})");
  }
  // The rows with an unknown kind carry a usable path under root(), so a folder made before the
  // kind was checked would be found here.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(live(), before);
}

TEST_F(DownloadFolders, AMissingFolderIsCreatedWithItsParentsAndNoProbeIsLeft) {
  // Not even root() exists yet, so the command has to create four levels: dl, deep, er and image.
  const auto target = root() / "deep/er/image";
  ASSERT_TRUE(set_path("image", target.string()).ok);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(entries(target).empty());
  EXPECT_EQ(ok("get_download_paths")["image"], target.string());
  EXPECT_EQ(stored().download_paths.image, target);

  // An existing folder is probed, and the probe is gone again.
  const auto existing = root() / "lora";
  // Made beforehand so that the creation step has nothing to do and only the probe can leave
  // something behind.
  fs::create_directories(existing);
  ASSERT_TRUE(set_path("lora", existing.string()).ok);
  EXPECT_TRUE(entries(existing).empty());
  // Neither kind touches the model folders or announces a list.
  EXPECT_EQ(live().model_dirs, std::vector<fs::path>{home_.app_data() / "models"});
  EXPECT_TRUE(events_named("model_list_changed").empty());
}

TEST_F(DownloadFolders, TheProbeNeverFollowsALinkNorTruncatesAFileOfItsName) {
  const auto folder = root() / "llm";
  const auto outside = home_.home() / "precious.txt";
  testing::write_file(outside, "keep me");
  fs::create_directories(folder);
  // The link takes the probe's own name and points at a real file. A probe that opened this name
  // with plain create-and-truncate would go through the link and empty precious.txt.
  fs::create_symlink(outside, folder / ".quorva-write-probe");
  ASSERT_TRUE(set_path("llm", folder.string()).ok);
  EXPECT_EQ(testing::read_file(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(folder / ".quorva-write-probe"));
  // The command succeeded although the name was taken, and the link is still the only entry:
  // nothing was added beside it and nothing was removed.
  EXPECT_EQ(entries(folder), std::vector<std::string>{".quorva-write-probe"});

  // A dangling link of that name: nothing is created at its target.
  const auto image = root() / "image";
  fs::create_directories(image);
  // Opening a dangling link with a plain create flag makes the file it points at, which is the
  // case the next check rules out.
  fs::create_symlink(home_.home() / "nowhere", image / ".quorva-write-probe");
  ASSERT_TRUE(set_path("image", image.string()).ok);
  EXPECT_FALSE(fs::exists(home_.home() / "nowhere"));

  // A file of that name keeps its bytes and stays.
  const auto lora = root() / "lora";
  // No folder is made first here, so this relies on write_file creating the missing parents.
  testing::write_file(lora / ".quorva-write-probe", "user data");
  ASSERT_TRUE(set_path("lora", lora.string()).ok);
  EXPECT_EQ(testing::read_file(lora / ".quorva-write-probe"), "user data");
  EXPECT_EQ(entries(lora), std::vector<std::string>{".quorva-write-probe"});
}

TEST_F(DownloadFolders, ARegularFileIsIoErrorAndTheSettingKeepsItsValue) {
  const auto before = live().download_paths;
  testing::write_file(root() / "file", "x");
  // Two ways to fail: the path itself is a regular file, or one of its parents is, so that no
  // folder can be made below it.
  EXPECT_EQ(set_path("llm", (root() / "file").string()).json, R"({"kind":"io_error"})");
  EXPECT_EQ(set_path("image", (root() / "file/below").string()).json, R"({"kind":"io_error"})");
  EXPECT_EQ(live().download_paths, before);
  EXPECT_EQ(testing::read_file(root() / "file"), "x");
}

TEST_F(DownloadFolders, AnUnwritableFolderIsIoError) {
  // Root ignores permission bits, so the folder is made unwritable by a read-only mount instead,
  // and setting that up takes root's privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto folder = root() / "read-only";
  fs::create_directories(folder);
  // A read-only bind mount, seen only by a child in its own mount namespace.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit on every path, so the fixture's clean-up and the exit handlers
  // inherited from the parent do not run a second time. Codes 2 to 5 name the set-up step that
  // failed; 0 and 1 are the verdict on the probe.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    // Where "/" is a shared mount, new mounts would spread back to the parent's namespace. Marking
    // the whole tree private first keeps the read-only mount inside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    // Binding the folder onto itself turns it into a mount point, which the remount below needs.
    // The read-only flag takes a second call because a first bind ignores it.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(4);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(5);
    auto probed = probe_writable(folder);
    ::_exit(!probed && probed.error().kind() == IpcError::Kind::io_error ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A failed set-up step says nothing about the probe, so it skips the test instead of failing it.
  if (WEXITSTATUS(status) >= 2) GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries(folder).empty());
}

TEST_F(DownloadFolders, TheLanguageModelFolderKeepsTheModelFoldersInStep) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;  // "P": the previous folder, "N": the new one
    std::vector<std::string> after;
  } cases[] = {
      {"the previous folder is replaced in its place", {"X", "P"}, {"X", "N"}},
      {"the previous folder first", {"P", "X"}, {"N", "X"}},
      {"without the previous folder the new one goes first", {"X"}, {"N", "X"}},
      {"the new folder listed already: left alone", {"X", "N"}, {"X", "N"}},
  };
  const auto previous = root() / "previous";
  const auto next = root() / "next";
  fs::create_directories(previous);
  // Turns a row's tags into paths; a tag other than P or N becomes "/x". The row {"X", "P"} is
  // sent as "/x" and the previous folder, and must come back as "/x" and the next one.
  auto name = [&](const std::string& tag) -> std::string {
    if (tag == "P") return previous.string();
    if (tag == "N") return next.string();
    return "/x";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts the previous folder back as the current one, since the row before ended on the next
    // one. It may alter the model folders, so the row's own list is set only afterwards.
    ASSERT_TRUE(set_path("llm", previous.string()).ok);
    json list = json::array();
    for (const auto& d : c.dirs) list.push_back(name(d));
    ASSERT_TRUE(call("set_model_dirs", {{"dirs", list}}).ok);
    // Counted after the set-up calls, so that events they caused do not enter the comparison.
    const auto emitted = events_named("model_list_changed").size();

    ASSERT_TRUE(set_path("llm", next.string()).ok);
    json want = json::array();
    for (const auto& d : c.after) want.push_back(name(d));
    EXPECT_EQ(ok("get_model_dirs"), want);
    EXPECT_EQ(stored().download_paths.llm, next);
    // One event in every row, even the last, where the list itself stays the same and only the
    // download folder changes.
    EXPECT_EQ(events_named("model_list_changed").size(), emitted + 1);
  }
}

TEST_F(DownloadFolders, ATrailingSeparatorChangesNothing) {
  const auto folder = root() / "llm";
  fs::create_directories(folder);
  ASSERT_TRUE(set_path("llm", folder.string()).ok);
  const auto emitted = events_named("model_list_changed").size();
  const auto dirs = live().model_dirs;
  // The same folder spelled with a slash at the end counts as no change, so the list is not
  // rewritten and no event goes out.
  ASSERT_TRUE(set_path("llm", folder.string() + "/").ok);
  EXPECT_EQ(ok("get_download_paths")["llm"], folder.string());  // the stored text stays
  EXPECT_EQ(live().model_dirs, dirs);
  EXPECT_EQ(events_named("model_list_changed").size(), emitted);
}

TEST_F(DownloadFolders, PickDownloadFolderStartsAtTheCurrentFolderAndStoresNothing) {
  const auto before = live();
  // The fake picker is handed its answer before each call: a path, then an empty optional for a
  // cancelled dialog, then an error text.
  picker_->push(std::optional<fs::path>(root() / "chosen"));
  EXPECT_EQ(ok("pick_download_folder", {{"kind", "lora"}}), (root() / "chosen").string());
  picker_->push(std::optional<fs::path>());
  EXPECT_EQ(ok("pick_download_folder", {{"kind", "image"}}), nullptr);  // cancelled
  picker_->push(std::unexpected(std::string("no display")));
  EXPECT_EQ(kind("pick_download_folder", {{"kind", "llm"}}), "io_error");
  EXPECT_EQ(kind("pick_download_folder", {{"kind", "Lora"}}), "invalid_input");
  // Four calls but three starting folders: the unknown kind "Lora" was refused before the picker
  // was opened. The order follows the calls, lora, image, llm.
  EXPECT_EQ(picker_->starts(),
            (std::vector<fs::path>{before.download_paths.lora, before.download_paths.image, before.download_paths.llm}));
  EXPECT_EQ(live(), before);
}

}  // namespace
}  // namespace quorva::ipc::commands::settings::folders
