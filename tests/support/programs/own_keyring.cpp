// Runs a test in a key store of its own: a new user namespace (the user mapped to itself), which has its own
// user and persistent keyrings, and a fresh anonymous session keyring. The program under test links every
// entry into the persistent keyring, which outside a namespace is the user's own, shared with the real
// program and every earlier run.
//
//   own_keyring PROGRAM [ARG...]

#include <keyutils.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

int fail(const char* what) {
  std::fprintf(stderr,
               "own_keyring: %s: %s\n(the tests need unprivileged user namespaces: see "
               "kernel.unprivileged_userns_clone or kernel.apparmor_restrict_unprivileged_userns)\n",
               what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_keyring PROGRAM [ARG...]\n");
    return 2;
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) return fail("cannot make a user namespace");
  if (!write_file("/proc/self/setgroups", "deny")) return fail("cannot write setgroups");
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
    return fail("cannot map the user");
  if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return fail("cannot map the group");
  // The new keyring counts against the user's key quota, which may still hold keys that earlier tests
  // removed and the kernel has not yet reaped: wait for room a while before giving up.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::keyctl_join_session_keyring(nullptr) < 0) {
    if (errno != EDQUOT || std::chrono::steady_clock::now() >= give_up) return fail("cannot join a session keyring");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::execvp(argv[1], argv + 1);
  return fail(argv[1]);
}
