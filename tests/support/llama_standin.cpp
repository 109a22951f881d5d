/*
 * Supplies what tests need around a fake llama-server: its path or a private copy, small GGUF
 * files that steer it, its record file, and processes or a health server that the program under
 * test did not start. Orphan forks twice so that its process is not a child of the test; its end
 * must therefore be watched through /proc, as process_dead does, and not with waitpid.
 */
#include "support/llama_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sys/socket.h>

#include "support/gguf_writer.hpp"
#include "support/paths.hpp"
#include "support/server_thread.hpp"

namespace fs = std::filesystem;

namespace quorva::testing {

fs::path llama_standin() {
  return testing::standin_dir() / "llama-server";
}

// A copy has its own path in /proc/<pid>/exe, which tells its processes from those of another
// copy.
fs::path private_llama_standin(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / "llama-server";
  fs::copy_file(llama_standin(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  return copy;
}

std::string standin_gguf(const std::string& behavior, const std::string& architecture) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str(architecture));
  w.kv(architecture + ".context_length", gguf::u32(4096));
  // With no behavior the key is left out altogether, not written as an empty string.
  if (!behavior.empty()) w.kv("quorva.standin.behavior", gguf::str(behavior));
  return w.bytes();
}

std::string standin_gguf_with_tensor_type(std::uint32_t type) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  w.kv("llama.context_length", gguf::u32(4096));
  w.tensor("blk.0.attn_q.weight", {64, 64}, type);
  return w.bytes();
}

std::string paced_standin_gguf(std::uint32_t token_interval_us) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  w.kv("llama.context_length", gguf::u32(4096));
  w.kv("quorva.standin.token_interval_us", gguf::u32(token_interval_us));
  return w.bytes();
}

// Gives a null value both for a missing file and for one that does not parse, such as one still
// being written, so a caller can simply try again.
nlohmann::json read_standin_record(const fs::path& record_file) {
  std::ifstream in(record_file);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

Orphan::Orphan(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `strings`, which must not grow or change from here until execv.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2];
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("orphan: no descriptors");

  // The argument array is built before the fork, so the children need nothing but plain system
  // calls. The middle process exits at once, which hands the grandchild to init or a subreaper.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // If the second fork failed this sends -1, which the parent turns into an exception. A failed
    // execv is not reported here; wait_running then returns false.
    ssize_t ignored = ::write(report[1], &grandchild, sizeof grandchild);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(devnull);
  pid_t got = -1;
  // The parent has closed its own write end, so a middle process that dies without writing gives
  // end of file instead of blocking this read.
  if (::read(report[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = -1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  if (got <= 0) throw std::runtime_error("orphan: no pid");
  pid_ = got;
}

Orphan::~Orphan() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool Orphan::wait_running(const fs::path& program) const {
  // The exe link holds a resolved path, so the wanted one is resolved too; canonical throws if the
  // program does not exist.
  const fs::path want = fs::canonical(program);
  // Up to 1000 tries 10 ms apart, about 10 seconds. Until execv has happened the link still names
  // the test's own executable.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe", ec);
    if (!ec && exe == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_dead(pid_t pid, int wait_ms) {
  // Checks before it sleeps, so a wait of 0 is a single look; a wait of 25 looks at 0, 10, 20 and
  // 30 ms.
  for (int waited = 0;; waited += 10) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    // The command name stands in parentheses and may contain some itself, so the last one is
    // sought: in "42 (a) b) Z 1" the state follows two characters on. A zombie counts as dead.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Members are destroyed in reverse order, so the loop goes before the server it runs.
struct ForeignHealthServer::Impl {
  httplib::Server server;
  ServerThread loop;
};

ForeignHealthServer::ForeignHealthServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // Replaces the library's default socket options; SO_REUSEADDR lets the bind succeed on a port
  // with a connection in TIME_WAIT.
  impl_->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Binding here, before the loop starts, lets a taken port surface as an exception from the
  // constructor.
  if (!impl_->server.bind_to_port("127.0.0.1", port)) throw std::runtime_error("foreign server: bind failed");
  impl_->loop.start(impl_->server);
}

ForeignHealthServer::~ForeignHealthServer() {
  impl_->loop.stop();
}

}  // namespace quorva::testing
