// The real program on a temporary home, under Xvfb and its own session bus (tests/support/gui_session.sh):
// it starts in the fixed order, opens its window on the embedded front end, and the page's first command
// makes the round trip page -> core -> page before the page sends its second one; a task command and a
// shell operation answer. Also the tray (with a fake StatusNotifierWatcher) and without one, quitting, and
// a second start. Leaves a screenshot of the screen in <build>/tests/artifacts/.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/llama_standin.hpp"
#include "support/paths.hpp"

// Last: Xlib's macros (None, Status, True, ...) must not reach other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using program_harness::Program;
using program_harness::kShellOperation;
using program_harness::wait_for;
using window_driver::artifacts_dir;
using window_driver::screenshot;
using program_harness::wait_until_up;

// Asks the top-level X window of process `pid` to close, as a window manager's close button does.
bool send_close(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes attributes{};
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) == Success &&
          data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
          XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

// The home's settings (the bridge on loopback, started with the program) and the installed engine below. The
// real program has the production origins: the hub and catalog switches keep its start-up installs and
// lookups at home, and the installed engine keeps the installer from the release host.
const program_harness::WindowOptions kOwnHome{
    .settings = nlohmann::json{{"bridge_bind_address", "127.0.0.1"},
                               {"hf_api_enabled", false},
                               {"civitai_api_enabled", false}},
    .llama_standin = false};

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Startup, ProgramOpensItsWindowAndThePageMakesTheRoundTrip) {
  program_harness::Window window(kOwnHome);
  // An installed engine: the program never sets out to install one from the release host.
  testing::private_llama_standin(window.app_data() / "llama");
  ASSERT_TRUE(window.start_program(testing::desktop_program()));
  auto& program = window.program();
  const fs::path err = window.err();
  auto& home = window.home();

  // The first command's answer reaches the page before the page sends the second one: the second call is
  // only logged after the first one's outcome. The window flags go first, then the version, then the locale,
  // a task command that answers from the settings.
  const auto flags =
      wait_for(err, std::regex(R"(DEBUG page call name=set_general_settings outcome=ok\n)"), 0, program);
  ASSERT_TRUE(flags) << "no set_general_settings at start-up; stderr:\n" << read_file(err);
  const auto version =
      wait_for(err, std::regex(R"(DEBUG page call name=app_version outcome=ok\n)"), *flags, program);
  ASSERT_TRUE(version) << "no app_version round trip; stderr:\n" << read_file(err);
  const auto locale =
      wait_for(err, std::regex(R"(DEBUG page call name=get_locale outcome=ok\n)"), *version, program);
  ASSERT_TRUE(locale) << "no get_locale after app_version; stderr:\n" << read_file(err);
  // A shell operation passes the access control and is answered by the window.
  ASSERT_TRUE(wait_for(err, kShellOperation, 0, program)) << read_file(err);

  const std::string text = read_file(err);
  EXPECT_NE(text.find("INFO main window shown width=1280 height=800"), std::string::npos);
  EXPECT_NE(text.find("INFO page loaded uri=quorva://localhost/"), std::string::npos);
  EXPECT_LT(text.find("main window shown"), text.find("page call name=app_version"));
  // No watcher on this bus: no tray, so closing the window quits.
  EXPECT_NE(text.find("WARN no tray reason=no StatusNotifierWatcher on the session bus"), std::string::npos);
  EXPECT_EQ(text.find("page call name=get_locale outcome=not_found"), std::string::npos);

  // The four start-up markers, in order.
  const fs::path logs = home.app_data() / "logs";
  std::vector<std::string> markers;
  {
    const std::string startup = read_file(logs / "startup.log");
    std::size_t start = 0;
    while (start < startup.size()) {
      const auto end = startup.find('\n', start);
      const std::string line = startup.substr(start, end - start);
      const auto close = line.find("] ");
      markers.push_back(close == std::string::npos ? line : line.substr(close + 2));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  ASSERT_EQ(markers.size(), 4u) << read_file(logs / "startup.log");
  EXPECT_EQ(markers[0], "panic hook installed");
  EXPECT_EQ(markers[1], "log subscriber installed");
  EXPECT_EQ(markers[2], "preflight webview2=true vcredist=true");
  EXPECT_TRUE(markers[3].starts_with("app state booted")) << markers[3];

  // The same events reach the daily log file.
  const bool in_file = testing::eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator(logs))
          if (entry.path().filename().string().starts_with("diagnostics.log.") &&
              read_file(entry.path()).find("page call name=app_version outcome=ok") != std::string::npos)
            return true;
        return false;
      },
      30s, 50ms);
  EXPECT_TRUE(in_file);

  // A picture of the page once it has painted.
  window_driver::wait_until_still();
  const fs::path shot = artifacts_dir() / "startup_window.png";
  const std::size_t colours = screenshot(shot);
  std::cout << "screenshot: " << shot.string() << " (" << colours << " colours)\n";
  RecordProperty("screenshot", shot.string());
  EXPECT_GT(colours, 3u) << "the window looks blank";

  ASSERT_TRUE(program.running());
  const auto status = program.stop(SIGTERM, 60s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  // A logout's SIGTERM quits like the tray's Quit.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(logs / "crash.log"));
}

TEST(Tray, WithAWatcherTheTrayShowsItsMenuAndQuitEndsTheProgramWithZero) {
  program_harness::Window window(kOwnHome);
  // An installed engine: the program never sets out to install one from the release host.
  testing::private_llama_standin(window.app_data() / "llama");
  auto& home = window.home();

  const fs::path watcher_out = window.output_dir() / "watcher.txt";
  Program watcher(testing::standin_dir() / "fake_sni_watcher", watcher_out, window.output_dir() / "watcher.err",
                  true);
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(wait_for(watcher_out, std::regex("ready\n"), 0, watcher, 60s))
      << read_file(window.output_dir() / "watcher.err");

  ASSERT_TRUE(window.start_program(testing::desktop_program()));
  auto& program = window.program();
  const fs::path err = window.err();
  wait_until_up(err, program);

  // The tray host sees the item with its id, title, private icon file and the three items in order.
  ASSERT_TRUE(wait_for(watcher_out, std::regex("menu [^\n]*\n"), 0, watcher)) << read_file(watcher_out);
  const std::string seen = read_file(watcher_out);
  EXPECT_NE(seen.find("menu Show Quorva|Pair another device|Quit\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("item id=quorva-tray title=Quorva Desktop icon=quorva-tray theme=" +
                      (home.runtime_dir() / "quorva-desktop").string() + " status=Active"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(fs::is_regular_file(home.runtime_dir() / "quorva-desktop" / "quorva-tray.png"));
  EXPECT_EQ(read_file(err).find("no tray"), std::string::npos);

  // "Quit" (confirm-on-quit is off by default) runs the quit sequence: exit status 0, no crash record.
  watcher.write_line("click Quit");
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not quit; stderr:\n" << read_file(err);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(read_file(err).find("tray menu item activated id=tray:quit"), std::string::npos) << read_file(err);
  EXPECT_FALSE(fs::exists(home.logs() / "crash.log"));
}

TEST(Tray, WithoutATrayClosingTheWindowQuitsWithZero) {
  testing::ScopedEnv titlebar("QUORVA_NATIVE_TITLEBAR", "1");
  program_harness::Window window(kOwnHome);
  // An installed engine: the program never sets out to install one from the release host.
  testing::private_llama_standin(window.app_data() / "llama");
  ASSERT_TRUE(window.start_program(testing::desktop_program()));
  auto& program = window.program();
  const fs::path err = window.err();
  auto& home = window.home();
  wait_until_up(err, program);

  EXPECT_NE(read_file(err).find("QUORVA_NATIVE_TITLEBAR active"), std::string::npos) << read_file(err);

  ASSERT_TRUE(send_close(program.pid()));
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the window close did not end the program; stderr:\n" << read_file(err);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(home.logs() / "crash.log"));
}

TEST(SingleInstance, ASecondStartBringsTheFirstWindowForwardAndExitsWithZero) {
  program_harness::Window window(kOwnHome);
  // An installed engine: the program never sets out to install one from the release host.
  testing::private_llama_standin(window.app_data() / "llama");
  auto& home = window.home();
  ASSERT_TRUE(window.start_program(testing::desktop_program()));
  auto& first = window.program();
  const fs::path err = window.err();
  wait_until_up(err, first);
  const std::size_t before = read_file(err).size();

  const fs::path second_err = window.output_dir() / "second.txt";
  Program second(testing::desktop_program(), window.output_dir() / "second.out", second_err);
  ASSERT_TRUE(second.started());
  const auto status = second.wait_exit(60s);
  ASSERT_TRUE(status) << "the second start did not end; stderr:\n" << read_file(second_err);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  ASSERT_TRUE(wait_for(err, std::regex("second start: bringing the main window forward"), before, first))
      << read_file(err);
  EXPECT_TRUE(first.running());
  // The second start handed over before it booted anything or opened a window.
  const std::string second_text = read_file(second_err);
  EXPECT_EQ(second_text.find("main window shown"), std::string::npos) << second_text;
  EXPECT_EQ(count_of(read_file(home.logs() / "startup.log"), "app state booted"), 1u);
}

}  // namespace
}  // namespace quorva::shell
