/*
 * Reads processes and listening sockets from Linux's /proc and probes loopback ports by binding
 * them. Processes come and go during a read, so a lookup that fails yields nothing and listings
 * skip that entry. Port ownership takes two steps: the kernel's TCP tables give the inodes of
 * sockets listening on a port, then a process's open descriptors are searched for one of them.
 */
#include "llm/server/spawn/proc_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quorva::llm::server::spawn::proc_table {
namespace {

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Failure to open gives nothing, but an empty file gives an empty string; the cmdline of a
  // kernel thread is such a case.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> read_link(const fs::path& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.native();
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The entire text must be the number: "12a", an empty text and an overflowing value all give
  // nothing. list_processes relies on this to tell pid directories from other names.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the name, which may itself hold spaces and parentheses.
std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searching from the end finds the parenthesis that closes the name. For "42 (a) b) S 1" the
  // fields are "S" and "1"; the first ")" would have cut inside the name.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

std::set<std::uint64_t> listening_inodes(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  // IPv6 sockets have their own table, and one of them may accept IPv4 connections too, so both
  // are read. A table that cannot be opened adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (state != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is written in hexadecimal after the colon: "0100007F:1F90" is port 8080.
      const auto local_port = parse_number<unsigned>(std::string_view(local).substr(colon + 1), 16);
      if (!local_port || *local_port != port) continue;
      if (auto n = parse_number<std::uint64_t>(inode)) inodes.insert(*n);
    }
  }
  return inodes;
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  const auto started = start_time(pid);
  auto status = slurp(dir / "status");
  // Start time, status and the user id are required; name, executable and arguments may stay
  // empty.
  if (!started || !status) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.start_time = *started;
  std::istringstream lines(*status);
  std::string line;
  bool have_uid = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("PPid:")) {
      std::istringstream(line.substr(5)) >> info.parent;
    } else if (line.starts_with("Uid:")) {
      // The line holds several ids, and the first is the real one.
      have_uid = static_cast<bool>(std::istringstream(line.substr(4)) >> info.real_uid);
    }
  }
  if (!have_uid) return std::nullopt;
  if (auto comm = slurp(dir / "comm")) {
    info.name = *comm;
    if (info.name.ends_with('\n')) info.name.pop_back();
  }
  info.exe = read_link(dir / "exe").value_or("");
  if (auto cmd = slurp(dir / "cmdline")) {
    std::string_view rest = *cmd;
    while (!rest.empty()) {
      // Each argument ends in a NUL, so "srv\0-m\0x\0" gives three entries and no empty one at the
      // end. An empty argument between two NULs is kept.
      const auto nul = rest.find('\0');
      info.cmdline.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return info;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  // The error-code forms do not throw; a failure midway ends the walk and keeps what was gathered.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_number<pid_t>(it->path().filename().native());
    if (!pid) continue;
    if (auto info = read_process(*pid)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  auto stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // After the name come the state (field 3) and on; the start time is field 22.
  const auto fields = stat_fields_after_name(*stat);
  // The list starts at field 3, so field 22 sits at index 22 - 3 = 19 and at least 20 entries are
  // needed.
  if (fields.size() < 20) return std::nullopt;
  return parse_number<std::uint64_t>(fields[19]);
}

std::optional<std::string> exe_path(pid_t pid) {
  return read_link(fs::path("/proc") / std::to_string(pid) / "exe");
}

bool owns_listening_port(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  // With no listener on the port there is no need to walk the descriptors.
  if (inodes.empty()) return false;
  std::error_code ec;
  // If the descriptor directory cannot be opened, as for another user's process, the loop does not
  // run and the answer is false. False can therefore mean "could not tell".
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto target = read_link(it->path());
    if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
    // "socket:[12345]" has 14 characters: 8 before the digits and 1 after, leaving 14 - 9 = 5.
    const std::string_view digits = std::string_view(*target).substr(8, target->size() - 9);
    if (auto inode = parse_number<std::uint64_t>(digits); inode && inodes.contains(*inode)) return true;
  }
  return false;
}

namespace {

// On success the caller owns the descriptor and must close it; -1 stands for a failure at any
// step.
int bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As a server does: a connection of an earlier server still in TIME_WAIT does not count as taken.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool loopback_port_free(std::uint16_t port) {
  const int fd = bind_loopback(port);
  // Any failure counts as not free, even one unrelated to the port, such as running out of
  // descriptors.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::uint16_t> pick_free_loopback_port() {
  // Port 0 lets the kernel choose. The number has to be read back with getsockname while the
  // socket is still open.
  const int fd = bind_loopback(0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace quorva::llm::server::spawn::proc_table
