#include "diagnostics/engine_log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "diagnostics/startup_marker.hpp"
#include "diagnostics/text.hpp"
#include "storage/fd.hpp"
#include "storage/own_file.hpp"

namespace quorva::diagnostics::engine_log {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::diagnostics::engine_log";

// Lines split at line feeds, a carriage return before the line feed dropped; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool write_all(int fd, std::string_view s) noexcept { return storage::fd::write_all(fd, s) == 0; }

}  // namespace

std::string model_name(std::string_view model_path) {
  // The last normal component, as a path library that ignores "." and trailing separators sees it.
  std::string_view last;
  bool has_name = false;
  std::string_view rest = model_path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part;
    has_name = part != "..";
  }
  // Control characters are escaped: a file name must not be able to forge a header line.
  return text::escape(text::lossy(has_name ? last : model_path));
}

std::string first_nonblank_line(std::string_view stderr_text) {
  for (auto line : split_lines(stderr_text)) {
    if (!text::trim(line).empty()) return std::string(text::first_chars(line, kFirstLineChars));
  }
  return {};
}

void append_failure(const std::filesystem::path& logs_dir, std::string_view kind, std::string_view model_path,
                    std::string_view token, std::string_view stderr_text) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir, ec);
    if (ec) {
      log::warn(kTarget, "engine_log: failed to create log dir", {{"error", ec.message()}});
      return;
    }
    const auto live = logs_dir / "engine-load.log";
    const auto size = std::filesystem::file_size(live, ec);
    if (!ec && size > kMaxLiveBytes) std::filesystem::rename(live, logs_dir / "engine-load.log.old", ec);

    const auto now = unix_seconds_now();
    const std::string header =
        fmt::format("----- {} {} model={} token={} -----\n", now, kind, model_name(model_path), token);
    std::string body;
    for (auto line : split_lines(stderr_text)) {
      body += "  ";
      body += line;
      body += '\n';
    }
    const std::string first_line = first_nonblank_line(stderr_text);
    log::info(kTarget, fmt::format("engine_log: {} {}", kind, token),
              {{"kind", kind}, {"token", token}, {"stderr_first_line", first_line}});

    // A link planted at the log's name is removed, never written through.
    storage::own_file::Opened opened = storage::own_file::open_append(live, 0666);
    if (opened.removed_link()) {
      log::warn(kTarget, "engine_log: a link stood at the log's path; removed", {{"path", live}});
    }
    const int fd = opened.release();
    if (fd < 0) {
      const std::string error = opened.why();
      log::warn(kTarget, "engine_log: failed to open log", {{"error", error}});
      const std::string line = fmt::format("[engine_log:{}:{}] write failed: {}\n", kind, token, error);
      write_all(STDERR_FILENO, line);
      return;
    }
    write_all(fd, header);
    write_all(fd, body);
    write_all(fd, "\n");
    ::close(fd);
  } catch (...) {
    // Out of memory or a logging failure: the block is simply missing.
  }
}

}  // namespace quorva::diagnostics::engine_log
