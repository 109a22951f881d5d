/*
 * Starts the desktop program in a private home directory and lets tests follow it through its log
 * and its window. Program owns one child process with its output files, IsolatedHome sets up the
 * directories, environment, settings and session bus, and Window puts both together with a port
 * for the engine. Tests mostly advance by offsets into the stderr file: each wait returns the
 * position just after its match, which the next wait takes as its start. Waiting also watches the
 * process, so a program that has ended does not cost the full timeout.
 */
#include "support/ports.hpp"
#include "shell/program_harness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "llm/server/spawn/proc_table.hpp"
#include "support/gguf_writer.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace quorva::shell::program_harness {

// Starts the program with stdout and stderr sent to fresh files and stdin taken from a pipe or
// /dev/null. A failed start leaves pid_ at -1, which the other methods treat as not running.
Program::Program(const fs::path& program, const fs::path& out, const fs::path& err, bool with_input,
                 std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the child, while the copy made on
  // descriptor 0 survives the exec. If the child inherited the write end, it would never see the
  // end of its input.
  if (with_input && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    input_ = pipe_fds[1];
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string path = program.string();
  // The array points into path and args, so neither may change before posix_spawn returns.
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Only the child should hold the read end; the parent keeps the write end in input_.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
}

Program::~Program() {
  if (input_ >= 0) ::close(input_);
  // With a status stored, the child has been reaped and its pid may belong to another process, so
  // no signal is sent. Otherwise the child is killed and waited for, which leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Program::write_line(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as a failure too, as the program would otherwise wait for the rest of the
  // line.
  ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Returns the raw wait status, to be read with macros such as WIFEXITED, or nothing when the time
// runs out.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  testing::eventually([&] { return !running(); }, timeout, 20ms);
  return status_;
}

bool Program::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // This call also reaps the child. The status can be collected only once, so it is stored and
  // later calls answer from it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> Program::stop(int signal, std::chrono::milliseconds timeout) {
  // Asking running() first avoids signalling a pid that was already reaped.
  if (running()) ::kill(pid_, signal);
  return wait_exit(timeout);
}

std::uint16_t free_loopback_port() { return quorva::testing::reserve_port().value_or(0); }

namespace {

// The mode is set separately because create_directories follows the umask, and a runtime directory
// must be closed to other users.
fs::path make_private(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

IsolatedHome::IsolatedHome(bool stand_in_keyring)
    : runtime_dir_(make_private(home_.home() / "run")),
      runtime_(std::make_unique<testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.string())),
      cache_(std::make_unique<testing::ScopedEnv>("XDG_CACHE_HOME", (home_.home() / ".cache").string())),
      data_(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (home_.home() / ".local/share").string())),
      config_(std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (home_.home() / ".config").string())),
      bridge_port_(free_loopback_port()) {
  // Binds the bridge to loopback only, so a test run is not reachable from the network.
  write_settings({{"bridge_bind_address", "127.0.0.1"}});
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); stand_in_keyring && address != nullptr)
    keyring_ = std::make_unique<testing::KeyringStandin>(address, std::vector<std::string>{});
  // Services started by the session bus get their environment from the bus and not from this
  // process. Sending it the five variables points them at the same private home; without a bus
  // there is nothing to tell.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
    g_variant_builder_add(&env, "{ss}", name, std::getenv(name));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(testing::scaled(5s).count()), nullptr, nullptr);
  // A missing reply, for instance after the timeout, is let pass; the shared connection is
  // released either way.
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
}

// Writes the whole file from the defaults and extra, where extra wins on equal keys. Nothing from
// an earlier call is kept.
void IsolatedHome::write_settings(const nlohmann::json& extra) const {
  nlohmann::json settings{{"backend_port", bridge_port_}, {"autostart", false}, {"locale", "en"}};
  settings.update(extra);
  fs::create_directories(app_data());
  testing::write_file(app_data() / "settings.json", settings.dump());
}

// Polls the file from the offset from until the pattern matches, the program has ended or the time
// is up. Returns the offset just after the match, or nothing.
std::optional<std::size_t> wait_for(const fs::path& file, const std::regex& pattern, std::size_t from,
                                    Program& program, std::chrono::milliseconds timeout) {
  std::optional<std::size_t> found;
  bool ended = false;
  testing::eventually(
      [&] {
        const std::string text = read_file(file);
        std::smatch match;
        // substr throws when the start lies beyond the end, which can happen while the file is
        // still shorter than from.
        if (from <= text.size()) {
          const std::string rest = text.substr(from);
          if (std::regex_search(rest, match, pattern)) {
            // The match position is relative to rest, so from is added back: with from 100, a
            // match at 20 and a length of 5, the result is 125.
            found = from + match.position(0) + match.length(0);
            return true;
          }
        }
        // Read once more after the end: the last lines may have come with it.
        if (ended) return true;
        // Asked after the read, so output written between the read and the exit is still picked up
        // by one further round.
        ended = !program.running();
        return false;
      },
      timeout, 50ms);
  return found;
}

void wait_until_up(const fs::path& err, Program& program) {
  // Both searches begin at offset 0, so the two lines may appear in either order. The log is
  // printed on failure to show how far the program got.
  ASSERT_TRUE(wait_for(err, kWindowShown, 0, program)) << read_file(err);
  ASSERT_TRUE(wait_for(err, kShellOperation, 0, program)) << read_file(err);
}

// Builds a model file in memory with metadata entries only; the load time is written only when one
// is given.
std::string fixture_gguf(const std::string& name, std::optional<std::uint32_t> load_ms) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str(name));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  if (load_ms) w.kv("quorva.standin.load_ms", testing::gguf::u32(*load_ms));
  return w.bytes();
}

// Takes a new screenshot on each try, since the code may not be drawn yet. After a failure,
// scanned still holds what the last try read.
std::optional<testing::QrInfo> scan_pairing_code(const std::string& shot, std::string* scanned) {
  std::optional<testing::QrInfo> qr;
  testing::eventually(
      [&] {
        const auto file = window_driver::keep_screenshot(shot);
        const std::string read = window_driver::run("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null");
        if (scanned) *scanned = read;
        // zbarimg prints one line per code it finds; only the first is decoded, without its line
        // end.
        qr = testing::decode_qr(read.substr(0, read.find('\n')));
        return qr.has_value();
      },
      60s, 0ms);
  return qr;
}

// Fixed points in window coordinates, so they must be changed together with the layout of the
// rail. A value outside the enum falls through to the corner.
window_driver::Point rail_link(Rail page) {
  switch (page) {
    case Rail::models: return {80, 118};
    case Rail::discover: return {80, 154};
    case Rail::downloads: return {80, 198};
    case Rail::phones: return {80, 227};
    case Rail::images: return {80, 278};
    case Rail::settings: return {80, 728};
    case Rail::diagnostics: return {80, 768};
  }
  return {0, 0};
}

// The home and its environment are set up first, so that everything after this writes into the
// private directories. EXPECT is used because the ASSERT macros return from the function, which a
// constructor does not allow.
Window::Window(WindowOptions options) : home_(options.stand_in_keyring) {
  if (options.fresh_session_keyring) {
    EXPECT_TRUE(testing::join_fresh_session_keyring()) << "no session keyring of the test's own";
  }
  if (options.settings) home_.write_settings(*options.settings);
  if (options.llama_standin) install_llama_standin();
  const auto port = quorva::testing::reserve_port();
  EXPECT_TRUE(port) << "no free port for the engine";
  engine_port_ = port.value_or(0);
}

Window::~Window() {
  // Checks only that the program ended in time: stop returns a status for any kind of exit. The
  // log goes into the message because the output directory may not outlive the test.
  if (running()) { EXPECT_TRUE(stop(SIGTERM)) << "the program did not end on SIGTERM; stderr:\n" << log(); }
}

void Window::install_llama_standin() const {
  fs::create_directories(app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", app_data() / "llama" / "llama-server");
}

fs::path Window::add_model(const std::string& file, const std::string& bytes) const {
  fs::create_directories(models_dir());
  const fs::path path = models_dir() / file;
  testing::write_file(path, bytes);
  return path;
}

nlohmann::json Window::stored_settings() const {
  return nlohmann::json::parse(read_file(app_data() / "settings.json"));
}

bool Window::start(std::vector<std::string> args) {
  // The port option goes before the caller's own arguments, and each start of this window uses the
  // same port.
  args.insert(args.begin(), {"--engine-port", std::to_string(engine_port_)});
  return start_program(testing::standin_dir() / "quorva-desktop-test", std::move(args));
}

bool Window::start_program(const fs::path& program, std::vector<std::string> args) {
  // Every run gets its own pair of output files. Offsets from an earlier run therefore mean
  // nothing in the new log, and waiting has to begin at 0 again.
  const std::string run = std::to_string(++runs_);
  err_ = output_.path() / ("stderr-" + run + ".txt");
  // Ends the old program before the new one is made. Assigning directly would start the second
  // while the first still held the port and the home directory.
  program_.reset();
  program_ = std::make_unique<Program>(program, output_.path() / ("stdout-" + run + ".txt"), err_, false,
                                       std::move(args));
  return program_->started();
}

std::optional<std::size_t> Window::call(const std::string& name, const std::string& outcome, std::size_t from,
                                        std::chrono::milliseconds limit) {
  // The group lets outcome list alternatives such as ok|error, and the line end after it stops ok
  // from matching a longer word. Both strings enter the pattern unescaped.
  return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=(" + outcome + ")\\n"), from, *program_,
                  limit);
}

std::optional<std::size_t> Window::logged(const std::string& pattern, std::size_t from,
                                          std::chrono::milliseconds limit) {
  return wait_for(err_, std::regex(pattern), from, *program_, limit);
}

std::optional<std::size_t> Window::open(Rail page, const std::string& first_call, std::size_t from,
                                        const std::string& outcome, std::chrono::milliseconds limit) {
  // Only a call made after the click is the page's: an earlier one of the same name (Home's, say) would let
  // the caller act before the page, whose code loads on its first show, is there.
  const std::size_t clicked_at = std::max(from, log().size());
  window_driver::click(rail_link(page));
  return call(first_call, outcome, clicked_at, limit);
}

// An empty result means either that no program was started or that it did not end within the
// limit.
std::optional<int> Window::stop(int signal, std::chrono::milliseconds limit) {
  if (!program_) return std::nullopt;
  return program_->stop(signal, limit);
}

}  // namespace quorva::shell::program_harness
