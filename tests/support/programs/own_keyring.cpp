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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "storage/keychain.hpp"

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

int fail(const char* what) {
  if (errno == EDQUOT) {
    std::fprintf(stderr, "own_keyring: %s: EDQUOT: the user's kernel key quota is full\n", what);
    return 125;
  }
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
  // The new keyring counts against the user's key quota, which may still count keys removed a moment ago.
  if (quorva::storage::while_quota_frees([] { return ::keyctl_join_session_keyring(nullptr); }) < 0)
    return fail("cannot join a session keyring");
  ::execvp(argv[1], argv + 1);
  return fail(argv[1]);
}
