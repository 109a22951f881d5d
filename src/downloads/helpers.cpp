/*
 * Prepares downloads and explains their failures: it builds the client options around one shared
 * connection share, creates the target's folder and compares its free space, and turns write,
 * transport and status failures into classes, causes and waits. Transport text loses its URL
 * queries before it enters an error message. Waits come from response header values and are
 * capped, and an unreadable value gives none rather than zero. Free space that cannot be
 * determined likewise counts as unknown and blocks nothing.
 */
#include "downloads/helpers.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/share.hpp"
#include "runtime/http/url.hpp"
#include "storage/write_cause.hpp"

namespace quorva::downloads::helpers {

namespace log = diagnostics::log;
namespace fs = std::filesystem;
using types::DownloadError;
using types::WriteFailureClass;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::helpers";
// Fewer, larger chunks through the sink; what a bulk download wants.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
// The leading space lets the tip follow another sentence; it is cut off where the tip stands
// alone.
constexpr std::string_view kCloudTip =
    " Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";

// The mutex covers the first creation of the share, so that two callers at once do not each make
// one.
struct SharedCell {
  std::mutex mutex;
  std::shared_ptr<runtime::http::ConnectionShare> share;
};

// A function-local static is built on first use, and the language makes that initialisation happen
// once even between threads.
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
    // An escape needs three octal digits after the backslash; anything else is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, the space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Matches whole path components: "/home" covers "/home" and "/home/x" but not "/homework". The
// root "/" ends in a slash itself, so it covers every absolute path.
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
    // A failed creation leaves the cell empty, so the next call tries again.
    if (!cell.share) cell.share = runtime::http::ConnectionShare::create({});
    // Copied under the lock; the client then holds its own reference and needs the mutex no more.
    share = cell.share;
  }
  if (!share) return std::unexpected(DownloadError::Network("could not build the download client"));
  DownloadClient client;
  auto& o = client.options;
  o.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  o.connect_timeout = endpoints.connect_timeout;
  // The whole transfer has no time limit, since a large file may rightly take hours; the low-speed
  // pair below is what ends a stalled one.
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

// The table and the space query are replaceable functions, so free_space_for can run on a made-up
// mount table.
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
    // f_bavail counts the blocks an unprivileged process may use, leaving out the reserved ones,
    // and f_frsize is the unit it is counted in.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
  return s;
}

// Picks the mount whose path is the longest component prefix of `path` and asks for its space.
// None means unknown, not full. The path itself need not exist, because only the mount point is
// queried.
std::optional<std::uint64_t> free_space_for(const fs::path& path, const MountSource& source) {
  if (!source.read_table || !source.available) return std::nullopt;
  const auto table = source.read_table();
  if (!table) return std::nullopt;
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Works on the text alone: "." and ".." are folded so that the prefix test holds, and symbolic
  // links are not followed.
  const std::string wanted = absolute.lexically_normal().string();

  std::optional<std::string> best;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    // mount ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    // The loop needs no body: after five reads `field` holds the fifth column, the mount point.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    // A line with fewer than five columns leaves the stream failed and is passed over.
    if (!fields) continue;
    // Unescaped before the comparison, or a mount point with a space in its name would never
    // match.
    std::string mount = unescape_octal(field);
    if (!is_component_prefix(mount, wanted)) continue;
    // With "/" and "/home" both matching "/home/x", the longer wins. On equal length the later
    // line wins, as with a second mount stacked on the same point.
    if (!best || mount.size() >= best->size()) best = std::move(mount);
  }
  if (!best) return std::nullopt;
  return source.available(*best);
}

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by the time it resumes.
boost::asio::awaitable<std::expected<void, DownloadError>> default_pre_flight(fs::path target,
                                                                              std::optional<std::uint64_t> required,
                                                                              MountSource source) {
  // Tested before anything is created, so a refused path leaves no folder behind.
  if (target.native().size() > kMaxPathBytes) co_return std::unexpected(DownloadError::PathTooLong());
  const fs::path parent = target.parent_path();
  // A bare file name has no folder to create, and its free space is not looked up either.
  if (parent.empty()) co_return std::expected<void, DownloadError>{};
  // Creating folders can block on a slow disk, so it runs through the blocking helper. The lambda
  // borrows `parent`, which stays alive in the coroutine frame while this waits.
  const std::error_code ec = co_await runtime::blocking([&] {
    std::error_code e;
    fs::create_directories(parent, e);
    return e;
  });
  if (ec) {
    // Logs the length of the folder's path, not the path itself.
    log::debug(kTarget, "pre-flight: create_dir_all failed",
               {{"error", ec.message()}, {"target_dir_len", parent.native().size()}});
    co_return std::unexpected(DownloadError::DestinationUnavailable());
  }
  if (required) {
    const auto free = free_space_for(parent, source);
    // Only a known shortage refuses the download: free space exactly equal to the requirement
    // passes, and so does an unknown amount.
    if (free && *free < *required) co_return std::unexpected(DownloadError::InsufficientDiskSpace());
  }
  co_return std::expected<void, DownloadError>{};
}

std::pair<WriteFailureClass, std::string> classify_write_error(int error, std::string_view path,
                                                               bool part_missing) {
  // A missing part file outranks the errno, which would otherwise point at the folder or its
  // permissions.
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
  // `path` serves only to recognise a cloud-sync folder. Just A to Z are lowered, enough for the
  // two names sought and independent of the locale.
  std::string lowered(path);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered.find("onedrive") != std::string::npos || lowered.find("icloud") != std::string::npos) {
    // An unknown error has no hint yet, so the tip becomes the whole hint without its leading
    // space; otherwise it follows the hint already chosen.
    if (out.second.empty())
      out.second = std::string(kCloudTip.substr(1));
    else
      out.second += kCloudTip;
  }
  return out;
}

namespace {

types::FailureClass transport_class(const runtime::http::Error& error) {
  using Kind = runtime::http::Error::Kind;
  using types::FailureClass;
  // Each kind is listed and there is no default, so a compiler that warns about unhandled
  // enumerators will point here when one is added.
  switch (error.kind) {
    case Kind::connect: return FailureClass::ConnectionLost;
    // A time-out before the connection stood is a lost connection; one after it means the transfer
    // stalled.
    case Kind::timeout: return error.connecting ? FailureClass::ConnectionLost : FailureClass::Stalled;
    case Kind::transport: return FailureClass::ConnectionLost;
    // A handshake cut short may be the network; a certificate that does not verify will not mend.
    case Kind::tls: return error.curl_code == 35 ? FailureClass::ConnectionLost : FailureClass::Other;
    case Kind::status: return FailureClass::ServerFailed;
    case Kind::setup:
    case Kind::refused:
    case Kind::too_large:
    case Kind::sink:
    case Kind::cancelled: return FailureClass::Other;
  }
  return FailureClass::Other;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // lands in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * m + 2) / 5 gives the days before a month: 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between the count's start and
  // 1970-01-01. That date itself gives era 4, year 369 and day 306, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since the epoch of an HTTP date in any of its three forms; none when it is not one.
std::optional<std::int64_t> parse_http_date(std::string_view value) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<unsigned> month;
  std::vector<std::string_view> numbers;
  std::optional<std::string_view> clock;
  std::size_t i = 0;
  // Sorts the tokens by shape instead of by position, so one loop reads all three forms. Splitting
  // at '-' as well turns "06-Nov-94" into the same day, month and year as "06 Nov 1994".
  while (i < value.size()) {
    const char c = value[i];
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < value.size() && value[j] != ' ' && value[j] != ',' && value[j] != '-' && value[j] != '\t') ++j;
    // Never empty, because `c` is not a separator; front() below relies on that.
    const std::string_view token = value.substr(i, j - i);
    i = j;
    if (token.find(':') != std::string_view::npos) {
      if (clock) return std::nullopt;
      clock = token;
    } else if (is_digit(token.front())) {
      for (char d : token)
        if (!is_digit(d)) return std::nullopt;
      numbers.push_back(token);
    } else if (token.size() == 3) {
      std::string lowered(token);
      for (char& l : lowered)
        if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
      for (unsigned m = 0; m < 12; ++m)
        if (lowered == kMonths[m]) month = m + 1;
      // Otherwise a day name or the zone ("GMT"), which carry nothing the date needs.
    }
  }
  // IMF-fixdate and RFC 850 give the day before the year; asctime gives "Mon DD hh:mm:ss YYYY": the same order.
  if (!month || !clock || numbers.size() != 2 || numbers[0].size() > 2 || clock->size() != 8) return std::nullopt;
  const auto number = [](std::string_view digits) {
    std::int64_t n = 0;
    for (char d : digits) n = n * 10 + (d - '0');
    return n;
  };
  const std::int64_t day = number(numbers[0]);
  std::int64_t year = number(numbers[1]);
  // Two-digit years below 70 fall in the 2000s: 26 becomes 2026 and 94 becomes 1994.
  if (numbers[1].size() == 2) year += year < 70 ? 2000 : 1900;
  else if (numbers[1].size() != 4) return std::nullopt;
  const std::string_view t = *clock;
  // The length was checked to be 8 above, so every index up to 7 exists.
  if (!is_digit(t[0]) || !is_digit(t[1]) || t[2] != ':' || !is_digit(t[3]) || !is_digit(t[4]) || t[5] != ':' ||
      !is_digit(t[6]) || !is_digit(t[7]))
    return std::nullopt;
  const std::int64_t hh = number(t.substr(0, 2)), mm = number(t.substr(3, 2)), ss = number(t.substr(6, 2));
  // A second of 60 is let through for leap seconds.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return days_from_civil(year, *month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

namespace {

// Sets the class only where it is not the one the kind already implies, so equal failures compare equal.
DownloadError with_class(DownloadError error, types::FailureClass cls) {
  if (error.failure_class() != cls) error.classify(cls);
  return error;
}

}  // namespace

DownloadError classify_transport_error(const runtime::http::Error& error) {
  using Kind = runtime::http::Error::Kind;
  const std::string text = without_url_queries(error.detail);
  const auto cls = transport_class(error);
  // A time-out while connecting is caught here, ahead of the time-out case, so its text begins
  // with "connect: "; its class is ConnectionLost either way.
  if (error.kind == Kind::connect || error.kind == Kind::tls || error.connecting)
    return with_class(DownloadError::Network("connect: " + text), cls);
  if (error.kind == Kind::timeout) return with_class(DownloadError::Network("timeout: " + text), cls);
  return with_class(DownloadError::Network(text), cls);
}

// Adds no "connect: " or "timeout: " in front of the text; a stall shows in the class alone.
DownloadError classify_body_error(const runtime::http::Error& error) {
  return with_class(DownloadError::Network(without_url_queries(error.detail)), transport_class(error));
}

// The specific codes must come before the ranges: 408 and 429 would otherwise end as NotAvailable
// with the other 4xx codes.
DownloadError classify_status(long status, const RetryHints& hints, std::chrono::system_clock::time_point now) {
  using types::FailureClass;
  if (status == 401 || status == 403) return DownloadError::Unauthorized().with_cause(types::FailureCause::NotAllowed);
  if (status == 404 || status == 410) return DownloadError::NotFound().with_cause(types::FailureCause::NotFound);
  auto error = DownloadError::Network("status " + std::to_string(status));
  if (status == 429) {
    std::optional<std::uint32_t> wait;
    // Retry-After comes first; the rate-limit value is read only when that is absent or
    // unreadable. With neither, the error is still RateLimited but carries no wait.
    if (hints.retry_after) wait = parse_retry_after(*hints.retry_after, now);
    if (!wait && hints.rate_limit) wait = parse_rate_limit_reset(*hints.rate_limit);
    error.classify(FailureClass::RateLimited, wait);
    return error;
  }
  // A request time-out is the connection's, not the file's.
  if (status == 408) return with_class(std::move(error), FailureClass::ConnectionLost);
  if (status >= 500 && status <= 599) return with_class(std::move(error), FailureClass::ServerFailed);
  if (status >= 400 && status <= 499) return with_class(std::move(error), FailureClass::NotAvailable);
  return with_class(std::move(error), FailureClass::Other);
}

types::FailureClass classify_write_errno(int error) {
  return storage::write_cause_of_errno(error) == storage::WriteCause::disk_full ? types::FailureClass::DiskFull
                                                                               : types::FailureClass::Other;
}

// Takes both forms of the header, a number of seconds or an HTTP date, which is why it needs the
// current time.
std::optional<std::uint32_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), is_digit)) {
    std::uint64_t n = 0;
    // Capping at every digit keeps a number of any length from overflowing: once at the cap,
    // further digits leave it there.
    for (char c : value) n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), kMaxRetryAfterSecs);
    return static_cast<std::uint32_t>(n);
  }
  const auto at = parse_http_date(value);
  if (!at) return std::nullopt;
  const std::int64_t seconds_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A moment already past means no wait at all, which differs from none, the answer for an
  // unreadable value.
  if (*at <= seconds_now) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*at - seconds_now, kMaxRetryAfterSecs));
}

std::optional<std::uint32_t> parse_rate_limit_reset(std::string_view value) {
  // Parameters follow ';' as name=value; only "t" matters here.
  std::size_t at = 0;
  // For "x;r=0;t=30" the first ';' leads to "r=0", which is skipped, and the second to "t=30",
  // which gives 30.
  while ((at = value.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    if (at + 2 > value.size() || value[at] != 't' || value[at + 1] != '=') continue;
    std::size_t i = at + 2;
    // A "t=" without a digit ends the search; a later one is not tried.
    if (i >= value.size() || !is_digit(value[i])) return std::nullopt;
    std::uint64_t n = 0;
    for (; i < value.size() && is_digit(value[i]); ++i)
      n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(value[i] - '0'), kMaxRetryAfterSecs);
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::string without_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    // The URL runs to the next white space or quoting character.
    std::size_t end = scheme + 3;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"' &&
           text[end] != '\'' && text[end] != '<' && text[end] != '>')
      ++end;
    std::size_t cut = text.find_first_of("?#", scheme);
    // A mark found past the URL's end belongs to later text. When there is none, npos exceeds
    // `end` too, and the URL is kept whole.
    if (cut > end) cut = end;
    out.append(text.substr(i, cut - i));
    // Resumes at the character that ended the URL, so it is copied with the next piece or with the
    // tail.
    i = end;
  }
  out.append(text.substr(i < text.size() ? i : text.size()));
  return out;
}

// Recognises a 403 that came from another origin than the one asked, as after a redirect to
// storage, and reports it as an expired link. None leaves the answer to the ordinary status rules.
std::optional<types::DownloadError> refused_storage_link(const runtime::http::Head& head, std::string_view asked) {
  // An answer from the very URL asked for involved no redirect, so its 403 is a plain refusal.
  if (head.status != 403 || head.url.empty() || head.url == asked) return std::nullopt;
  const auto from = runtime::http::url::split(head.url);
  const auto to = runtime::http::url::split(asked);
  if (!from || !to) return std::nullopt;
  const auto lower = [](std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  // Host names ignore case, so they are compared lowered. A redirect within the same scheme, host
  // and port does not count as a storage link.
  if (from->scheme == to->scheme && lower(from->host) == lower(to->host) && from->port == to->port)
    return std::nullopt;
  return types::DownloadError::Unauthorized().with_cause(types::FailureCause::LinkExpired);
}

}  // namespace quorva::downloads::helpers
