/*
 * Applies the storage layer's open rule to a download's part file and logs a warning when opening
 * it removed a link. open_existing() and create() pass their result through said(); inspect() goes
 * through open_existing(), so it warns too, and its result feeds held(), which picks the byte
 * counts a restored row starts from. No state is kept between calls.
 */
#include "downloads/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "diagnostics/log.hpp"

namespace quorva::downloads::part_file {

namespace fs = std::filesystem;
namespace log = diagnostics::log;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::part_file";

// The part file's folder may be shared: a link planted at its name is said once removed.
Opened said(const fs::path& path, Opened opened) {
  if (opened.removed_link())
    log::warn(kTarget, "a link stood at a part file's path; removed, the download starts afresh", {{"path", path}});
  return opened;
}

}  // namespace

Opened open_existing(const fs::path& path, int access) {
  return said(path, storage::own_file::open_existing(path, access));
}

Opened create(const fs::path& path) { return said(path, storage::own_file::create(path, 0644)); }

Opened inspect(const fs::path& path) {
  Opened opened = open_existing(path, O_RDONLY);
  return Opened(opened.found(), -1, opened.size(), opened.error());
}

// With 100 recorded and a total of 200, an own file of 150 bytes gives {150, 100}; with a total of
// 120 it is longer than the whole file, so {100, 100}. A total of 0 switches that comparison off.
Held held(const Opened& seen, std::uint64_t recorded, std::uint64_t total) {
  switch (seen.found()) {
    case Found::own: return {total > 0 && seen.size() > total ? recorded : seen.size(), recorded};
    case Found::link_removed: return {0, 0};
    default: break;
  }
  return {recorded, recorded};
}

bool remove_own(const fs::path& path) { return storage::own_file::remove_own(path); }

std::string not_a_file_sentence(const fs::path& path) {
  return "Something other than a file stands at " + path.string() +
         ", where the download writes its part file. Move it away, then try again.";
}

types::DownloadError not_a_file_error(const fs::path& path) {
  auto error = types::DownloadError::Io(not_a_file_sentence(path));
  error.classify(types::FailureClass::Other);
  return error;
}

}  // namespace quorva::downloads::part_file
