/*
 * Runs `ip`, dbus-daemon and avahi-daemon as child processes and reads their output from files in
 * a scratch directory. spawn forks a child, wait_for reaps it and terminate ends it; run_plain
 * joins the first two into one call with captured output, used by set-up, clean-up and run(). The
 * constructor works in a fixed order, since each step needs the one before: namespace, loopback,
 * bus, then avahi-daemon. teardown undoes this from the daemons down to the namespace, also after
 * a constructor that failed half way. parse_avahi_browse stands apart and turns the text of a
 * browse run into records.
 */
#include "support/mdns_namespace.hpp"
#include "support/time_scale.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorva::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid follows this prefix in each namespace name, and remove_stale_namespaces reads it back
// from there, so both must change together.
constexpr std::string_view kPrefix = "quorva-mdns-";
// Taken by the constructor and released at the end of teardown.
std::atomic<bool> g_alive{false};

// A name with a slash is returned unchecked; any other is looked up directory by directory, and
// the first executable match wins.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // System directories come last, so they only help when PATH lacks them and never override it.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Fails in the parent with the program's name, before any fork, where a failed exec would show
// only as exit status 127.
std::string need_program(const std::string& name) {
  auto p = find_program(name);
  if (!p) throw std::runtime_error("program not found: " + name);
  return *p;
}

// Starts argv with stdout and stderr appended to the two files and `extra_env` ("NAME=value") added. The
// child is killed when the starting thread ends, so a crashed test leaves no daemon behind. Everything the
// child needs is built before fork: after it only async-signal-safe calls run.
int spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
          const std::vector<std::string>& extra_env) {
  // Owns the strings that envp points into. It is filled completely before the first pointer is
  // taken, because growing the vector could move them.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The comparison includes the "=", so an extra "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATH_INFO=y" alone.
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_store = argv;
  // execve does not search PATH, so the program must be resolved here.
  args_store[0] = need_program(argv[0]);
  std::vector<char*> args;
  for (auto& a : args_store) args.push_back(a.data());
  args.push_back(nullptr);

  // O_APPEND keeps the output of earlier runs and lets both streams share one file, as start_avahi
  // does, without overwriting each other. The descriptors close on exec, but their dup2 copies on
  // 0 to 2 stay open.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open child output files");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) _exit(126);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers that fork copied from the test process.
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Waits for the child until the deadline; its status (or -signal), or none when it still runs.
std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout) {
  auto deadline = deadline_in(timeout);
  for (;;) {
    int status = 0;
    // The status is polled before the deadline is checked, so even a 0 ms wait notices a child
    // that has already ended. Exit status 3 gives 3, death by SIGKILL gives -9.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // An error such as "no such child" counts as ended, so callers do not go on waiting for it.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Resets the caller's pid to -1, which makes a second call do nothing and prevents a signal to a
// pid the system has reused.
void terminate(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Only a time-out gives an empty result; an exit status of 0 still counts as ended.
  if (!wait_for(pid, 5s)) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 5s);
  }
  pid = -1;
}

// A file that does not exist reads as empty, as the avahi log does before the first start.
std::string slurp(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "";
  return read_file(p);
}

MdnsNamespace::Result run_plain(const std::vector<std::string>& argv, const fs::path& dir,
                                const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  // Numbers the output files so that successive or concurrent runs in one directory do not mix
  // their text.
  static std::atomic<int> counter{0};
  int n = counter++;
  fs::path out = dir / ("run-" + std::to_string(n) + ".out");
  fs::path err = dir / ("run-" + std::to_string(n) + ".err");
  int pid = spawn(argv, out, err, env);
  MdnsNamespace::Result r;
  auto status = wait_for(pid, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 5s);
    // Lies outside both exit statuses (0 to 255) and negated signal numbers, so a time-out cannot
    // be mistaken for either.
    r.status = -1000;
  } else {
    r.status = *status;
  }
  // Read only after the child was reaped, when everything it wrote itself is in the files.
  r.out = slurp(out);
  r.err = slurp(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return r;
}

// Namespaces of earlier runs whose process is gone (a crash or SIGKILL skips the destructor).
void remove_stale_namespaces(const fs::path& scratch) {
  auto list = run_plain({"ip", "netns", "list"}, scratch, {}, 10s);
  std::stringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The list may add an id after the name: "quorva-mdns-4711-0 (id: 3)" is cut to
    // "quorva-mdns-4711-0", from which the pid 4711 is taken below.
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    auto rest = name.substr(kPrefix.size());
    int pid = std::atoi(rest.substr(0, rest.find('-')).c_str());
    // Signal 0 only tests for existence. ESRCH alone means the process is gone; a permission error
    // means it lives under another user. A prefixed name without a usable pid is deleted as well.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) run_plain({"ip", "netns", "del", name}, scratch, {}, 10s);
  }
  std::error_code ec;
  // Bus directories lie outside the scratch directory, so they need a sweep of their own. Here a
  // name without a pid is left in place.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("quorva-mdns-bus-")) continue;
    int pid = std::atoi(name.substr(std::string_view("quorva-mdns-bus-").size()).c_str());
    std::error_code ignored;
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
  }
}

// avahi-browse -p writes special characters of a name as "\\DDD" (decimal) and others as "\\c".
std::string unescape_label(std::string_view s) {
  auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      // "\032" becomes 0*100 + 3*10 + 2 = 32, a space. A multi-byte UTF-8 character comes back one
      // byte at a time.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0')));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps empty fields, so "a;;b" gives three parts and later fields hold their positions.
std::vector<std::string> split(std::string_view line, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = line.find(sep, start);
    parts.emplace_back(line.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Collects the quoted strings and skips what lies between them: "id=7" "v=1" in quotes gives id=7
// and v=1.
std::vector<std::string> parse_txt(std::string_view field) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] != '"') {
      ++i;
      continue;
    }
    std::string value;
    ++i;
    while (i < field.size() && field[i] != '"') {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (field[i] == '\\' && i + 1 < field.size()) ++i;
      value.push_back(field[i++]);
    }
    ++i;
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::optional<std::string> MdnsNamespace::unavailable_reason() {
  if (::geteuid() != 0) return "needs root to create a network namespace";
  for (const char* p : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "sh", "mount"})
    if (!find_program(p)) return std::string("program not found: ") + p;
  // Being root may not be enough, for example in a container, so a namespace is really created and
  // deleted. Its name carries our pid, which lets a later run remove it if this one dies in
  // between.
  TempDir scratch;
  std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  auto add = run_plain({"ip", "netns", "add", probe}, scratch.path(), {}, 10s);
  if (add.status != 0) return "`ip netns add` failed: " + add.err;
  run_plain({"ip", "netns", "del", probe}, scratch.path(), {}, 10s);
  return std::nullopt;
}

MdnsNamespace::MdnsNamespace() {
  // Thrown before the try block, so teardown does not run and the flag stays with the instance
  // that holds it.
  if (g_alive.exchange(true)) throw std::logic_error("one MdnsNamespace at a time per process");
  static std::atomic<int> counter{0};
  name_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  try {
    remove_stale_namespaces(dir_.path());
    auto add = run_plain({"ip", "netns", "add", name_}, dir_.path(), {}, 10s);
    if (add.status != 0) throw std::runtime_error("ip netns add: " + add.err);
    // Set only after success, so teardown never deletes a namespace this object did not create.
    created_ = true;
    // In a new namespace `lo` is down and lacks the multicast flag, without which avahi-daemon
    // would not use it.
    auto up = run_plain({"ip", "-n", name_, "link", "set", "dev", "lo", "multicast", "on", "up"}, dir_.path(), {}, 10s);
    if (up.status != 0) throw std::runtime_error("ip link set lo: " + up.err);

    // The open policy lets avahi-daemon claim its bus name and clients reach it without any
    // installed policy files.
    write_file(dir_.path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path=" + bus_socket().string() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    // The rate limit allows 1000 messages per 1000000 microseconds, that is per second. With hinfo
    // and workstation publishing off, the daemon adds no such records of its own to browse
    // results.
    write_file(dir_.path() / "avahi-daemon.conf",
               "[server]\n"
               "host-name=quorva-test\n"
               "use-ipv4=yes\n"
               "use-ipv6=yes\n"
               "allow-interfaces=lo\n"
               "enable-dbus=yes\n"
               "disallow-other-stacks=yes\n"
               "ratelimit-interval-usec=1000000\n"
               "ratelimit-burst=1000\n"
               "[wide-area]\n"
               "enable-wide-area=no\n"
               "[publish]\n"
               "publish-hinfo=no\n"
               "publish-workstation=no\n"
               "[reflector]\n"
               "enable-reflector=no\n");

    std::error_code ec;
    fs::create_directories(bus_socket().parent_path());
    // A socket file left at this path would make the daemon's bind fail.
    fs::remove(bus_socket(), ec);
    // With --nofork the daemon stays in the process spawn returned, so dbus_pid_ can be polled and
    // terminated.
    dbus_pid_ = spawn({"ip", "netns", "exec", name_, need_program("dbus-daemon"),
                       "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile",
                       "--print-address=1"},
                      dir_.path() / "dbus.address", dir_.path() / "dbus.log", {});
    // The daemon prints its address once it listens; its socket file appears a moment before that, and
    // avahi-daemon connecting in that moment would be refused.
    auto deadline = deadline_in(10s);
    while (slurp(dir_.path() / "dbus.address").find('\n') == std::string::npos) {
      if (wait_for(dbus_pid_, 0ms)) {
        // The child is already reaped, so teardown must not signal this pid.
        dbus_pid_ = -1;
        throw std::runtime_error("dbus-daemon exited: " + slurp(dir_.path() / "dbus.log"));
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("dbus-daemon did not start: " + slurp(dir_.path() / "dbus.log"));
      std::this_thread::sleep_for(10ms);
    }
    start_avahi();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw.
    teardown();
    throw;
  }
}

MdnsNamespace::~MdnsNamespace() { teardown(); }

// Works on any partial state: terminate skips pids of -1 and created_ guards the namespace.
// avahi-daemon goes before the bus it is connected to, and the namespace after both, since running
// processes would keep it alive.
void MdnsNamespace::teardown() noexcept {
  try {
    terminate(avahi_pid_);
    terminate(dbus_pid_);
    std::error_code ec;
    fs::remove(bus_socket(), ec);
    fs::remove(bus_socket().parent_path(), ec);
    if (created_) run_plain({"ip", "netns", "del", name_}, dir_.path(), {}, 10s);
    created_ = false;
  } catch (...) {
  }
  // Stands outside the try so that a failed clean-up still lets the next instance be built, and
  // last so that none starts while the shared bus path is being removed.
  g_alive = false;
}

fs::path MdnsNamespace::bus_socket() const {
  return fs::temp_directory_path() / ("quorva-mdns-bus-" + std::to_string(::getpid())) / "bus";
}

std::string MdnsNamespace::bus_address() const { return "unix:path=" + bus_socket().string(); }

MdnsNamespace::Result MdnsNamespace::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) const {
  // at(0) throws on an empty argv before begin() + 1 is formed.
  std::vector<std::string> full{"ip", "netns", "exec", name_, need_program(argv.at(0))};
  full.insert(full.end(), argv.begin() + 1, argv.end());
  return run_plain(full, dir_.path(), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()}, timeout);
}

// Does nothing while a daemon is recorded as running. The shell replaces itself through exec, so
// avahi_pid_ names the daemon and not a wrapper.
void MdnsNamespace::start_avahi() {
  if (avahi_pid_ > 0) return;
  fs::path log = dir_.path() / "avahi.log";
  // The log grows across restarts. Searching from its old size keeps the start-up line of an
  // earlier run from passing for this one.
  auto before = slurp(log).size();
  // `ip netns exec` runs in a mount namespace of its own, so the tmpfs on /run (pid file and socket of
  // this daemon) is seen by nobody else: parallel runs and a system daemon do not clash.
  avahi_pid_ = spawn({"ip", "netns", "exec", name_, need_program("sh"), "-c",
                      "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec \"$@\"", "sh",
                      need_program("avahi-daemon"), "--no-drop-root", "--no-chroot", "--no-rlimits",
                      "--no-proc-title", "-f", (dir_.path() / "avahi-daemon.conf").string()},
                     log, log, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()});
  auto deadline = deadline_in(15s);
  for (;;) {
    auto text = slurp(log);
    if (text.find("Server startup complete", before) != std::string::npos) return;
    if (wait_for(avahi_pid_, 0ms)) {
      avahi_pid_ = -1;
      throw std::runtime_error("avahi-daemon exited: " + text);
    }
    // avahi_pid_ is kept here, so stop_avahi or teardown can still end the slow daemon.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("avahi-daemon did not start: " + text);
    std::this_thread::sleep_for(20ms);
  }
}

void MdnsNamespace::stop_avahi() { terminate(avahi_pid_); }

std::string MdnsNamespace::avahi_log() const { return slurp(dir_.path() / "avahi.log"); }

std::vector<BrowsedService> parse_avahi_browse(std::string_view output) {
  std::vector<BrowsedService> present;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto fields = split(output.substr(start, end - start), ';');
    start = end + 1;
    // Appearance and removal lines carry six fields, resolved lines ten; shorter ones are not
    // records.
    if (fields.size() < 6) continue;
    auto same = [&](const BrowsedService& s) {
      return s.interface == fields[1] && s.protocol == fields[2] && s.name == unescape_label(fields[3]);
    };
    if (fields[0] == "-") {
      std::erase_if(present, same);
    } else if (fields[0] == "=" && fields.size() >= 10) {
      // A service resolved again replaces its earlier entry and moves to the end, so no duplicates
      // build up.
      std::erase_if(present, same);
      BrowsedService s;
      s.interface = fields[1];
      s.protocol = fields[2];
      s.name = unescape_label(fields[3]);
      s.type = fields[4];
      s.domain = fields[5];
      s.host = fields[6];
      s.address = fields[7];
      s.port = static_cast<std::uint16_t>(std::atoi(fields[8].c_str()));
      s.txt = parse_txt(fields[9]);
      present.push_back(std::move(s));
    }
  }
  return present;
}

}  // namespace quorva::testing
