/*
 * Forks a child on three pipes and keeps the parent's ends. Requests leave through write_all and
 * answers return through read_exact; the frame calls add a length prefix on top of these two. wait
 * stores the result in status_, which also tells the destructor that the pid is reaped and must
 * not be signalled.
 */
#include "support/piped_child.hpp"
#include "support/time_scale.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorva::testing {

PipedChild::PipedChild(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the program. If the child held the write end
  // of its own input, close_input would never give it an end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // With the child's ends closed here, its exit shows up as end of file on our reads.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Lets stderr_text return what has arrived without blocking on a live child.
  fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
  // Applies to the whole process: a write to a dead child then returns an error, which write_all
  // reports as false, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
}

PipedChild::~PipedChild() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

bool PipedChild::write_all(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(in_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> PipedChild::read_exact(std::size_t size,
                                                                std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> buf(size);
  std::size_t got = 0;
  auto deadline = deadline_in(timeout);
  while (got < size) {
    // Recomputed on each pass, so the time-out covers the whole read and not each piece.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(out_, buf.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

bool PipedChild::write_frame(const std::vector<std::uint8_t>& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // A payload of 300 bytes gives the header 0, 0, 1, 44 (1*256 + 44).
  std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return write_all(head, 4) && write_all(payload.data(), payload.size());
}

std::optional<std::vector<std::uint8_t>> PipedChild::read_frame(std::chrono::milliseconds timeout) {
  auto head = read_exact(4, timeout);
  if (!head) return std::nullopt;
  std::uint32_t n = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                    (std::uint32_t{(*head)[2]} << 8) | (*head)[3];
  // The payload gets a fresh time-out of its own. A length of 0 returns an empty vector, which
  // differs from none.
  return read_exact(n, timeout);
}

void PipedChild::close_input() {
  if (in_ >= 0) close(in_);
  // Keeps the destructor from closing the descriptor twice.
  in_ = -1;
}

int PipedChild::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls return the stored status.
  if (status_) return *status_;
  auto deadline = deadline_in(timeout);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return *status_;
}

std::string PipedChild::stderr_text() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    // Stops at end of file or when the pipe is empty for now; earlier text stays in err_text_.
    if (n <= 0) break;
    err_text_.append(buf, static_cast<std::size_t>(n));
  }
  return err_text_;
}

}  // namespace quorva::testing
