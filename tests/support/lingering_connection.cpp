/*
 * Plays both ends of a loopback TCP connection in one thread and leaves the given port's end in
 * TIME_WAIT. The order of closing decides the result: the accepted socket goes first, the client
 * only after it has seen the end of the stream. The kernel's table is then polled until the entry
 * appears.
 */
#include "support/lingering_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace quorva::testing {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Resetting to -1 keeps the destructor from closing the number a second time, when it may belong
  // to another file.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether /proc/net/tcp lists a connection in TIME_WAIT (state 06) whose local end is 127.0.0.1:port.
bool time_wait_listed(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    char local[64] = {};
    char remote[64] = {};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %x", local, remote, &state) == 3 && state == 0x06 &&
        std::string(local) == wanted)
      return true;
  }
  return false;
}

}  // namespace

bool leave_lingering_connection(std::uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  const sockaddr_in at = loopback(port);
  if (listener.get() < 0 || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 1) != 0)
    return false;
  // The kernel completes the handshake from the listen backlog, so connect returns before accept4
  // is called and one thread is enough.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0 || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.get() < 0) return false;
  listener.close();
  // The side that closes first is the one left in TIME_WAIT: here the listening port's side.
  accepted.close();
  char byte = 0;
  if (::recv(client.get(), &byte, 1, 0) != 0) return false;  // the end of the stream, once its FIN is in
  client.close();
  // The closing handshake may still be finishing, so the entry is awaited for up to 10 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!time_wait_listed(port)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorva::testing
