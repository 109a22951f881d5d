#pragma once
// What the launch code reads of the host's process and socket tables (/proc), and the engine port's
// test bind. Blocking reads; processes of other users may be hidden from us.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorva::llm::server::spawn::proc_table {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  uid_t real_uid = 0;
  std::uint64_t start_time = 0;      // clock ticks after boot; read before the rest, to tell a reused pid
  std::string name;                  // the kernel's short name ("comm"), raw bytes
  std::string exe;                   // the executable's path, empty when the table does not tell
  std::vector<std::string> cmdline;  // raw bytes per argument
};

// Every process we can read, ourselves included.
std::vector<ProcessInfo> list_processes();
std::optional<ProcessInfo> read_process(pid_t pid);

// The process's start time in clock ticks after boot (/proc/<pid>/stat field 22).
std::optional<std::uint64_t> start_time(pid_t pid);
// Where its executable is, as the kernel tells it.
std::optional<std::string> exe_path(pid_t pid);

// The process holds a socket listening on this TCP port (any local address).
bool owns_listening_port(pid_t pid, std::uint16_t port);

// A listening socket could be bound to 127.0.0.1 on this port right now (the test bind holds no socket
// afterwards).
bool loopback_port_free(std::uint16_t port);
// A port on 127.0.0.1 that nobody listened on when the call returned.
std::optional<std::uint16_t> pick_free_loopback_port();

}  // namespace quorva::llm::server::spawn::proc_table
