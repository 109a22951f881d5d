#include "downloads/helpers.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/share.hpp"

namespace quorva::downloads::helpers {

namespace log = diagnostics::log;
namespace fs = std::filesystem;
using types::DownloadError;
using types::WriteFailureClass;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::helpers";
// Fewer, larger chunks through the sink; what a bulk download wants.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
constexpr std::string_view kCloudTip =
    " Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";

struct SharedCell {
  std::mutex mutex;
  std::shared_ptr<runtime::http::ConnectionShare> share;
};

SharedCell& shared_cell() {
  static SharedCell cell;
  return cell;
}

// "\040" in a mount point is a space, and so on for tab, newline and backslash.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_component_prefix(std::string_view mount, std::string_view path) {
  if (mount.empty() || path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() == mount.size() || mount.back() == '/' || path[mount.size()] == '/';
}

}  // namespace

std::expected<DownloadClient, DownloadError> shared_download_client(const Endpoints& endpoints) {
  std::shared_ptr<runtime::http::ConnectionShare> share;
  {
    auto& cell = shared_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.share) cell.share = runtime::http::ConnectionShare::create({});
    share = cell.share;
  }
  if (!share) return std::unexpected(DownloadError::Network("could not build the download client"));
  DownloadClient client;
  auto& o = client.options;
  o.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  o.connect_timeout = endpoints.connect_timeout;
  o.total_timeout = std::chrono::milliseconds{0};
  o.low_speed_bytes_per_second = endpoints.stall_bytes_per_second;
  o.low_speed_time = endpoints.stall_time;
  o.allow_loopback_http = endpoints.allow_loopback_http;
  o.ca_file = endpoints.ca_file;
  o.follow_redirects = true;
  o.receive_buffer_bytes = kReceiveBuffer;
  o.share = std::move(share);
  return client;
}

MountSource system_mounts() {
  MountSource s;
  s.read_table = []() -> std::optional<std::string> {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  s.available = [](const fs::path& mount_point) -> std::optional<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
  return s;
}

std::optional<std::uint64_t> free_space_for(const fs::path& path, const MountSource& source) {
  if (!source.read_table || !source.available) return std::nullopt;
  const auto table = source.read_table();
  if (!table) return std::nullopt;
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::nullopt;
  const std::string wanted = absolute.lexically_normal().string();

  std::optional<std::string> best;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    // mount ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!fields) continue;
    std::string mount = unescape_octal(field);
    if (!is_component_prefix(mount, wanted)) continue;
    if (!best || mount.size() >= best->size()) best = std::move(mount);
  }
  if (!best) return std::nullopt;
  return source.available(*best);
}

boost::asio::awaitable<std::expected<void, DownloadError>> default_pre_flight(fs::path target,
                                                                              std::optional<std::uint64_t> required,
                                                                              MountSource source) {
  if (target.native().size() > kMaxPathBytes) co_return std::unexpected(DownloadError::PathTooLong());
  const fs::path parent = target.parent_path();
  if (parent.empty()) co_return std::expected<void, DownloadError>{};
  const std::error_code ec = co_await runtime::blocking([&] {
    std::error_code e;
    fs::create_directories(parent, e);
    return e;
  });
  if (ec) {
    log::debug(kTarget, "pre-flight: create_dir_all failed",
               {{"error", ec.message()}, {"target_dir_len", parent.native().size()}});
    co_return std::unexpected(DownloadError::DestinationUnavailable());
  }
  if (required) {
    const auto free = free_space_for(parent, source);
    if (free && *free < *required) co_return std::unexpected(DownloadError::InsufficientDiskSpace());
  }
  co_return std::expected<void, DownloadError>{};
}

std::pair<WriteFailureClass, std::string> classify_write_error(int error, std::string_view path,
                                                               bool part_missing) {
  if (part_missing)
    return {WriteFailureClass::SourceGone, "File possibly removed by antivirus — check your AV quarantine."};
  std::pair<WriteFailureClass, std::string> out{WriteFailureClass::Unknown, ""};
  if (error == ENOENT) {
    out = {WriteFailureClass::DestDirGone,
           "Destination folder no longer exists — pick a different download folder (Settings > Models)."};
  } else if (error == EACCES || error == EPERM) {
    out = {WriteFailureClass::PermissionDenied,
           "Permission denied — try a different download folder (Settings > Models)."};
  } else if (error == 36 || error == 63) {
    out = {WriteFailureClass::PathTooLong, "Path too long — pick a shorter download folder (Settings > Models)."};
  }
  std::string lowered(path);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered.find("onedrive") != std::string::npos || lowered.find("icloud") != std::string::npos) {
    if (out.second.empty())
      out.second = std::string(kCloudTip.substr(1));
    else
      out.second += kCloudTip;
  }
  return out;
}

DownloadError classify_transport_error(const runtime::http::Error& error) {
  using Kind = runtime::http::Error::Kind;
  const std::string& text = error.detail;
  if (error.kind == Kind::connect || error.kind == Kind::tls || error.connecting)
    return DownloadError::Network("connect: " + text);
  if (error.kind == Kind::timeout) return DownloadError::Network("timeout: " + text);
  return DownloadError::Network(text);
}

}  // namespace quorva::downloads::helpers
