#pragma once
// Driving the real window under Xvfb like a user: xdotool clicks and keys at points of the 1280x800 window,
// and screenshots of the X screen kept in <build>/tests/artifacts/ for a person to look at.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Runs `xdotool <args>`, then gives the page a moment to react.
inline void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

inline void click(Point p) { xdotool("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1"); }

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

// Saves the whole X screen as PNG; returns how many distinct colours it holds (0 on failure).
inline std::size_t screenshot(const std::filesystem::path& file) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!shot) return 0;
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

// Lets the page settle, keeps a screenshot named `name` and checks it is not blank; returns its path.
inline std::filesystem::path keep_screenshot(const std::string& name) {
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto shot = artifacts_dir() / name;
  const std::size_t colours = screenshot(shot);
  std::cout << "screenshot: " << shot.string() << " (" << colours << " colours)\n";
  EXPECT_GT(colours, 3u) << name << " looks blank";
  return shot;
}

}  // namespace quorva::shell::window_driver
