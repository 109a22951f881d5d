/*
 * Holds many half-open handshakes against a loopback port from a background thread, to load a
 * server under test. Each slot connects from its own source address, sends the start of a
 * handshake and then waits until the peer answers or closes. With churn on, a closed slot is
 * opened again; otherwise each slot gets one connection. Counters and the thread's CPU time are
 * updated as it runs, and the loop ends on stop, at the time limit, or when nothing is left to
 * hold.
 */
#include "support/crowd_flood.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace quorva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The start of a first handshake message: its length prefix (an IK first message of 96 bytes) and 20 of
// those bytes. The desktop waits for the rest, which never comes.
constexpr std::array<unsigned char, 24> kHalfHandshake = {0, 0, 0, 96, 0x5a, 0x11, 0x3c, 0x90, 0x27, 0x81, 0xee, 0x04,
                                                          0x6b, 0xd2, 0x19, 0x73, 0xa8, 0x3f, 0x55, 0xc1, 0x0e, 0x9d,
                                                          0x62, 0xb7};

enum class State { empty, connecting, waiting };

// The descriptor is -1 exactly while the state is empty. The opened_once flag outlives a close,
// which is how a run without churn knows not to reopen the slot.
struct Slot {
  int fd = -1;
  State state = State::empty;
  bool opened_once = false;
};

}  // namespace

// Returns a descriptor the caller must close, or -1. In non-blocking mode the connection may still
// be in progress, so the caller has to wait for it to become writable.
int connect_from(const std::string& source, std::uint16_t port, Connect how) {
  const bool blocking = how == Connect::blocking;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int one = 1;
  // The port is chosen at connect, knowing the destination: a crowd of sockets does not run out of ports.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && (blocking || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> crowd_sources(std::size_t count, int base) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back("127." + std::to_string(base + static_cast<int>(i / 62500)) + "." +
                  std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

CrowdFlood::CrowdFlood(CrowdOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

CrowdFlood::~CrowdFlood() {
  // The thread uses this object, so it must be joined before the members go away.
  stop();
}

void CrowdFlood::stop() {
  stop_ = true;
  // The joinable test makes a second stop harmless, as when the destructor follows an explicit
  // call.
  if (thread_.joinable()) thread_.join();
}

void CrowdFlood::run() {
  const auto deadline = Clock::now() + options_.limit;
  std::vector<Slot> slots(options_.sources.size() * options_.per_source);
  std::vector<pollfd> polled;
  std::vector<std::size_t> polled_slot;
  auto close_slot = [&](Slot& s) {
    ::close(s.fd);
    s.fd = -1;
    s.state = State::empty;
    --open_now_;
  };
  // This clock counts the calling thread only, so it has to be read on the flood thread itself.
  auto note_cpu = [&] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu_ns_ = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  while (!stop_ && Clock::now() < deadline) {
    note_cpu();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto& s = slots[i];
      if (s.fd >= 0 || (s.opened_once && !options_.churn)) continue;
      // Neighbouring slots share a source: with 3 per source, slots 0 to 2 use the first address
      // and slot 3 the second.
      s.fd = connect_from(options_.sources[i / options_.per_source], options_.port, Connect::non_blocking);
      if (s.fd < 0) continue;  // out of descriptors or ports for now: the next round tries again
      s.state = State::connecting;
      s.opened_once = true;
      ++opened_;
      ++open_now_;
    }
    polled.clear();
    polled_slot.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd < 0) continue;
      // A connected socket is nearly always writable, so asking a waiting slot for POLLOUT would
      // wake the poll at once every round.
      const short events = slots[i].state == State::connecting ? POLLOUT : (POLLIN | POLLRDHUP);
      polled.push_back({slots[i].fd, events, 0});
      // Empty slots are skipped, so positions in the poll list differ from slot numbers; this list
      // maps them back.
      polled_slot.push_back(i);
    }
    if (polled.empty()) {
      if (!options_.churn) break;  // everything held has been closed
      continue;
    }
    // The 5 ms timeout bounds how long a quiet round can delay noticing a stop or the deadline.
    if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      auto& s = slots[polled_slot[k]];
      if (s.state == State::connecting && (polled[k].revents & POLLOUT) && !(polled[k].revents & (POLLERR | POLLHUP))) {
        if (::send(s.fd, kHalfHandshake.data(), kHalfHandshake.size(), MSG_NOSIGNAL) > 0) {
          s.state = State::waiting;
          continue;
        }
      }
      // Reached when a connect or send fails, and on any event while waiting, be it data or a
      // hang-up.
      ++closed_;
      close_slot(s);
    }
  }
  // Connections still held at the end lower the open count but are not added to the closed count.
  for (auto& s : slots)
    if (s.fd >= 0) close_slot(s);
  note_cpu();
  // Set last, once the slots are closed and the CPU time is final.
  finished_ = true;
}

}  // namespace quorva::testing
