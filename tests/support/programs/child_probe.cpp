// A child program for the process launcher's tests. It runs its arguments as a list of steps:
//   out TEXT | err TEXT     TEXT and a newline to stdout / stderr
//   raw TEXT                TEXT to stdout with \n, \r and \\ unescaped, no newline added
//   flood N                 N bytes of 'x' to stdout
//   args REST...            each remaining argument on a line of its own, then stop
//   env NAME                "NAME=value" or "NAME unset"
//   cwd                     the working directory
//   fds                     the open descriptors, space separated
//   pgid                    "same" or "own" process group as the parent
//   sleep MS
//   fork-sleep MS           start a grandchild that sleeps MS, print its pid
//   spawn-orphan            start /bin/sleep 60 through the launcher, print its pid, and _exit(0) at once
//   exit N | signal N
// Every write is flushed at once.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.hpp"

namespace {

void put(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
      out.push_back(*p == 'n' ? '\n' : *p == 'r' ? '\r' : *p);
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

int spawn_orphan() {
  namespace process = quorva::runtime::process;
  boost::asio::io_context ctx;
  auto fut =
      boost::asio::co_spawn(ctx, process::spawn(process::Command{.program = "/bin/sleep", .args = {"60"}}),
                            boost::asio::use_future);
  ctx.run();
  auto child = fut.get();
  if (!child) {
    put(stdout, "spawn failed\n");
    std::_Exit(1);
  }
  put(stdout, "pid " + std::to_string(child->pid()) + "\n");
  // Leave without running the guard: only the parent-death signal may end the sleeper.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (op == "out") {
      put(stdout, std::string(next()) + "\n");
    } else if (op == "err") {
      put(stderr, std::string(next()) + "\n");
    } else if (op == "raw") {
      put(stdout, unescape(next()));
    } else if (op == "flood") {
      std::size_t n = std::strtoull(next(), nullptr, 10);
      std::string block(64 * 1024, 'x');
      while (n > 0) {
        std::size_t k = std::min(n, block.size());
        std::fwrite(block.data(), 1, k, stdout);
        n -= k;
      }
      std::fflush(stdout);
    } else if (op == "args") {
      for (++i; i < argc; ++i) put(stdout, std::string(argv[i]) + "\n");
    } else if (op == "env") {
      const char* name = next();
      const char* v = std::getenv(name);
      put(stdout, v ? std::string(name) + "=" + v + "\n" : std::string(name) + " unset\n");
    } else if (op == "cwd") {
      char buf[4096];
      put(stdout, std::string(::getcwd(buf, sizeof buf)) + "\n");
    } else if (op == "fds") {
      // g++ 12 false positive: open_fds()'s "literal" + std::string&&, inlined here, reaches _M_replace's memcpy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
      put(stdout, open_fds() + "\n");
#pragma GCC diagnostic pop
    } else if (op == "pgid") {
      put(stdout, ::getpgid(0) == ::getpgid(::getppid()) ? "same\n" : "own\n");
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next())));
    } else if (op == "fork-sleep") {
      int ms = std::atoi(next());
      pid_t pid = ::fork();
      if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
      }
      put(stdout, "grandchild " + std::to_string(pid) + "\n");
    } else if (op == "spawn-orphan") {
      return spawn_orphan();
    } else if (op == "exit") {
      return std::atoi(next());
    } else if (op == "signal") {
      ::raise(std::atoi(next()));
    } else {
      put(stderr, "unknown step " + op + "\n");
      return 2;
    }
  }
  return 0;
}
