// The tests' port reservations (support/ports.hpp) keep their lock files in a folder of the user's own, so a
// second user of the machine, or a folder someone else made first, does not stop them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ports.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using quorva::testing::PortLockPlaces;
using quorva::testing::TempDir;

namespace {

std::string own_name(uid_t uid) { return "quorva-test-ports-" + std::to_string(uid); }

// A forked child's last words: what it found, through the pipe, and its exit code.
[[noreturn]] void say(int fd, const std::string& text, int code) {
  (void)!::write(fd, text.data(), text.size());
  ::_exit(code);
}

bool write_to(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ReservedPorts, LockFolderPassesOverWhatIsNotTheUsersOwn) {
  const uid_t uid = ::geteuid();
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"a link to a private folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"open to others",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
       }},
      {"not writable",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
       }},
      {"a file", [](const fs::path& at, const fs::path&) { quorva::testing::write_file(at, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto first = tmp.path() / own_name(uid);
    c.make(first, tmp.path() / "elsewhere");
    const bool usable_first = std::string_view(c.what) == "missing";

    const auto folder = quorva::testing::port_lock_folder({std::nullopt, tmp.path(), uid});
    ASSERT_TRUE(folder);
    const auto expected = usable_first ? first : tmp.path() / (own_name(uid) + ".1");
    EXPECT_EQ(*folder, expected);
    EXPECT_EQ(mode_of(*folder), 0700);
    EXPECT_FALSE(fs::is_symlink(*folder));
    // A second look (another test process) lands in the same folder.
    EXPECT_EQ(quorva::testing::port_lock_folder({std::nullopt, tmp.path(), uid}), folder);
    if (fs::is_directory(first) && !fs::is_symlink(first))
      fs::permissions(first, fs::perms::owner_all, fs::perm_options::replace);
  }
}

TEST(ReservedPorts, RuntimeFolderIsUsedOnlyWhenPrivate) {
  const uid_t uid = ::geteuid();
  TempDir tmp;
  const auto runtime = tmp.path() / "run";
  fs::create_directory(runtime);
  const auto temp = tmp.path() / "tmp";
  fs::create_directory(temp);

  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(quorva::testing::port_lock_folder({runtime, temp, uid}), runtime / "quorva-test-ports");

  // A runtime folder others can enter, or a relative one, is not the user's own place.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  EXPECT_EQ(quorva::testing::port_lock_folder({runtime, temp, uid}), temp / own_name(uid));
  EXPECT_EQ(quorva::testing::port_lock_folder({fs::path("run"), temp, uid}), temp / own_name(uid));
}

// Makes `folder` another user's in a child process and reserves a port there. Root gives the folder away;
// anyone else, in a user and mount namespace of its own, mounts a folder of another user (the root folder)
// over it. Answers what the child wrote, or "skip: ..." when neither can be done here.
std::string reserve_beside_foreign_folder(const fs::path& temp, const fs::path& folder) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const bool given_away = ::chown(folder.c_str(), 65534, 65534) == 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "skip: no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    const int w = out[1];
    if (!given_away) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        say(w, std::string("skip: no user namespace: ") + std::strerror(errno), 0);
      if (!write_to("/proc/self/setgroups", "deny") ||
          !write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
          !write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        say(w, "skip: cannot map the user", 0);
      struct stat root {};
      if (::stat("/", &root) != 0 || root.st_uid == ::geteuid())
        say(w, "skip: no folder of another user to mount", 0);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("/", folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        say(w, std::string("skip: cannot mount: ") + std::strerror(errno), 0);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || st.st_uid == ::geteuid()) say(w, "the folder is still ours", 1);
    const PortLockPlaces places{std::nullopt, temp, ::geteuid()};
    const auto port = quorva::testing::reserve_port(places);
    const auto chosen = quorva::testing::port_lock_folder(places);
    if (!port || !chosen) say(w, "no port reserved", 1);
    say(w, std::to_string(*port) + " " + chosen->string(), 0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + text;
  return text;
}

TEST(ReservedPorts, FolderOfAnotherUserIsPassedOverAndAPortIsStillReserved) {
  TempDir tmp;
  const uid_t uid = ::geteuid();
  const auto foreign = tmp.path() / own_name(uid);
  const auto text = reserve_beside_foreign_folder(tmp.path(), foreign);
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  ASSERT_FALSE(text.starts_with("failed: ")) << text;

  const auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << text;
  const auto port = std::stoul(text.substr(0, space));
  const fs::path chosen = text.substr(space + 1);
  EXPECT_GT(port, 0u);
  EXPECT_EQ(chosen, tmp.path() / (own_name(uid) + ".1"));
  EXPECT_TRUE(fs::exists(chosen / std::to_string(port)));
  EXPECT_EQ(mode_of(chosen / std::to_string(port)), 0600);
  // Nothing went into the other user's folder (root could have written there).
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST(ReservedPorts, ReservationsDifferAndAreHeld) {
  TempDir tmp;
  const PortLockPlaces places{std::nullopt, tmp.path(), ::geteuid()};
  const auto a = quorva::testing::reserve_port(places);
  const auto b = quorva::testing::reserve_port(places);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Held: the lock file of each is locked for as long as this process lives.
  const auto lock_file = tmp.path() / own_name(::geteuid()) / std::to_string(*a);
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
