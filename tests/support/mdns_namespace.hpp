#pragma once
// A private mDNS world for one test: a network namespace with only `lo` (up, multicast on), a system bus of
// its own (dbus-daemon on a socket in a temporary directory) and avahi-daemon inside the namespace,
// publishing on `lo` only. Nothing multicasts on the machine's real interfaces. Needs root and `ip netns`;
// everything is torn down by the destructor, and namespaces left by a killed run are removed by the next.
// One at a time per process: libdbus reads the system bus address once per process, so every namespace of
// a process puts its bus on the same socket path.
//
//   if (auto why = MdnsNamespace::unavailable_reason()) GTEST_SKIP() << *why;
//   MdnsNamespace ns;
//   ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ns.bus_address());   // Avahi clients of this process
//   auto browse = ns.run({"avahi-browse", "-rpt", "_quorva-bridge._tcp"});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace quorva::testing {

class MdnsNamespace {
 public:
  // Why this machine cannot host one (not root, a program missing, namespaces refused); none when it can.
  static std::optional<std::string> unavailable_reason();

  // Throws std::runtime_error (with the daemons' output) when set-up fails; what was made is removed.
  MdnsNamespace();
  ~MdnsNamespace();
  MdnsNamespace(const MdnsNamespace&) = delete;
  MdnsNamespace& operator=(const MdnsNamespace&) = delete;

  const std::string& name() const { return name_; }
  // "unix:path=..." of the private system bus.
  std::string bus_address() const;

  struct Result {
    int status = -1;  // exit status, or -signal; -1000 after a time-out kill
    std::string out;
    std::string err;
  };
  // Runs a program (looked up in PATH) inside the namespace with the private bus as the system bus.
  Result run(const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // avahi-daemon can be stopped and started again (the same configuration) to test reconnecting.
  void stop_avahi();
  void start_avahi();
  bool avahi_running() const { return avahi_pid_ > 0; }
  // What avahi-daemon printed (all its runs).
  std::string avahi_log() const;

 private:
  void teardown() noexcept;
  std::filesystem::path bus_socket() const;

  TempDir dir_;
  std::string name_;
  bool created_ = false;
  int dbus_pid_ = -1;
  int avahi_pid_ = -1;
};

// One resolved entry ("=" line) of `avahi-browse -rpt` output.
struct BrowsedService {
  std::string interface;
  std::string protocol;
  std::string name;  // unescaped
  std::string type;
  std::string domain;
  std::string host;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // unquoted, in the order printed
};

// The resolved entries still present at the end of the output: a later "-" line for the same name,
// interface and protocol removes an earlier entry (the daemon may still list a withdrawn record from its
// cache before the removal).
std::vector<BrowsedService> parse_avahi_browse(std::string_view output);

}  // namespace quorva::testing
