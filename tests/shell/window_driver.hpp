#pragma once
// Driving the real window under Xvfb like a user: xdotool clicks and keys at points of the 1280x800 window,
// and screenshots of the X screen kept in <build>/tests/artifacts/ for a person to look at. Nothing here
// pauses for a guessed time: a click and a screenshot wait until the screen has stopped changing, and what a
// step causes is waited for by the test (a page call, a log line).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"

namespace quorva::shell::window_driver {

struct Point {
  int x, y;
};

// The standard output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Runs `xdotool <args>`. Key events reach the page later, through the window's input method: a step that
// needs what was typed waits for its effect.
inline void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

// Waits until the X screen stops changing (see below; at most `still_within`, as a page with a moving part
// never stills), then clicks at `p`: the thing aimed at is drawn where the test expects it, not a frame of the
// layout on its way there.
inline void click(Point p, std::chrono::milliseconds still_within = std::chrono::seconds(10));

// Types `text` into the field that has the focus once the screen is still (a field that has just appeared
// has taken the focus), then waits until the screen is still again. The window hands key events to the web
// process one at a time, and a click can overtake those still queued: what follows the typing waits for
// the text to be drawn, or better for what the text causes.
inline void type(const std::string& text, int delay_ms = 60);

inline void tabs(int count) {
  std::string keys = "key --delay 60";
  for (int i = 0; i < count; ++i) keys += " Tab";
  xdotool(keys);
}

// The visible X windows of a process (its dialogs included).
inline std::vector<std::string> visible_windows(pid_t pid) {
  std::vector<std::string> ids;
  const std::string out = run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) ids.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

inline std::filesystem::path artifacts_dir() {
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

namespace detail {

inline GdkPixbuf* capture() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

// Whether two captures differ at most by a blinking text caret: nothing changed, or only a box a few pixels
// wide (a spinner or a new letter is wider).
inline bool same_but_caret(GdkPixbuf* a, GdkPixbuf* b) {
  const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
  if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b) ||
      gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b))
    return false;
  const int channels = gdk_pixbuf_get_n_channels(a);
  const int stride_a = gdk_pixbuf_get_rowstride(a), stride_b = gdk_pixbuf_get_rowstride(b);
  const guchar* pa = gdk_pixbuf_get_pixels(a);
  const guchar* pb = gdk_pixbuf_get_pixels(b);
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y) {
    const guchar* ra = pa + static_cast<std::size_t>(y) * stride_a;
    const guchar* rb = pb + static_cast<std::size_t>(y) * stride_b;
    if (std::memcmp(ra, rb, static_cast<std::size_t>(width) * channels) == 0) continue;
    for (int x = 0; x < width; ++x)
      if (std::memcmp(ra + x * channels, rb + x * channels, 3) != 0) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    top = std::min(top, y);
    bottom = y;
  }
  return right < 0 || (right - left < 3 && bottom - top < 40);
}

}  // namespace detail

// Waits until four captures of the X screen in a row, `every` apart, are the same but for a blinking text
// caret; false when the screen was still changing at `limit` (scaled). A busy machine
// can hold back the web process's next frame for a while, which is why one unchanged interval is not taken
// as the page being done.
inline bool wait_until_still(std::chrono::milliseconds limit = std::chrono::seconds(30),
                             std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  const auto until = testing::deadline_in(limit);
  GdkPixbuf* last = detail::capture();
  if (!last) return false;
  int unchanged = 0;
  bool still = false;
  while (!still && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(every);
    GdkPixbuf* next = detail::capture();
    if (!next) break;
    unchanged = detail::same_but_caret(last, next) ? unchanged + 1 : 0;
    g_object_unref(last);
    last = next;
    still = unchanged >= 3;
  }
  g_object_unref(last);
  return still;
}

inline void click(Point p, std::chrono::milliseconds still_within) {
  if (!wait_until_still(still_within)) std::cout << "clicking at " << p.x << "," << p.y << " on a screen still changing\n";
  xdotool("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1");
}

inline void type(const std::string& text, int delay_ms) {
  wait_until_still(std::chrono::seconds(10));
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  xdotool("type --delay " + std::to_string(delay_ms) + " " + quoted + "'");
  wait_until_still(std::chrono::seconds(10));
}

// Whether the screen holds a light pixel (each channel above 150: the page's text on its dark surfaces) in
// the box from (x0, y0) to (x1, y1), ends excluded: tells where text that wraps with its content ended up.
inline bool light_pixels_in(int x0, int y0, int x1, int y1) {
  GdkPixbuf* shot = detail::capture();
  if (!shot) return false;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  y1 = std::min(y1, gdk_pixbuf_get_height(shot));
  x1 = std::min(x1, gdk_pixbuf_get_width(shot));
  bool found = false;
  for (int y = std::max(y0, 0); y < y1 && !found; ++y)
    for (int x = std::max(x0, 0); x < x1 && !found; ++x) {
      const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
      found = p[0] > 150 && p[1] > 150 && p[2] > 150;
    }
  g_object_unref(shot);
  return found;
}

// Saves the whole X screen as PNG; returns how many distinct colours it holds (0 on failure).
inline std::size_t screenshot(const std::filesystem::path& file) {
  GdkPixbuf* shot = detail::capture();
  if (!shot) return 0;
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < height && colours.size() < 1000; y += 2)
    for (int x = 0; x < width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  g_object_unref(shot);
  return saved ? colours.size() : 0;
}

// Waits until the screen is still, keeps a screenshot named `name` and checks it is not blank; returns its
// path. A shot of a state that moves (a spinner, a progress bar) passes a short `still_within`: the screen is
// taken as it is then.
inline std::filesystem::path keep_screenshot(const std::string& name,
                                             std::chrono::milliseconds still_within = std::chrono::seconds(30)) {
  const bool still = wait_until_still(still_within);
  const auto shot = artifacts_dir() / name;
  const std::size_t colours = screenshot(shot);
  std::cout << "screenshot: " << shot.string() << " (" << colours << " colours" << (still ? "" : ", still changing")
            << ")\n";
  EXPECT_GT(colours, 3u) << name << " looks blank";
  return shot;
}

}  // namespace quorva::shell::window_driver
