#pragma once
// The part file a download writes sits in a folder others may write too (a model folder may be shared or the
// user's own), so what stands at its path is outside input. Only the program's own part file is written,
// resumed or trusted: a regular file with one name. A link there (symbolic, or a second name of another
// file) is removed, never followed, and the download starts afresh; anything else (a FIFO, a socket, a
// folder) is left as it is and stops the download with a sentence that names the path. Nothing here blocks.

#include <cstdint>
#include <filesystem>
#include <string>

#include "downloads/types.hpp"
#include "storage/own_file.hpp"

namespace quorva::downloads::part_file {

// The open rule is storage::own_file's; a removed link is said here in the download's words.
using storage::own_file::Found;
using storage::own_file::Opened;

// Opens the part file at `path` as it stands (never creating one), `access` O_RDONLY or O_WRONLY; blocking
// mode is restored once it is known to be a regular file.
Opened open_existing(const std::filesystem::path& path, int access);

// The part file at `path` for writing from byte 0: the program's own cut to 0, or a new one (mode 0644)
// where there was none or a link (removed first). A non-file there is `not_a_file`, untouched.
Opened create(const std::filesystem::path& path);

// What stands at `path` by the same test, without keeping it open (a link there is removed); the size of
// the program's own part file.
Opened inspect(const std::filesystem::path& path);

// A restored row of this part file, given what `inspect` found and the count and whole size (0: unknown) its
// entry recorded. `shown`: the program's own part file's size, the bytes past its last checkpoint included
// (unless it is longer than the whole file), 0 where a link stood, else the count. `checkpoint`: where its
// Resume goes on from (the run keeps the bytes past it when a digest checks them), 0 where a link stood.
struct Held {
  std::uint64_t shown = 0;
  std::uint64_t checkpoint = 0;
};
Held held(const Opened& seen, std::uint64_t recorded, std::uint64_t total);

// Removes the part file, or a link at its path (never what the link names); a FIFO, socket or folder stays.
// True when nothing of the program's is left there.
bool remove_own(const std::filesystem::path& path);

// The sentence a download stops with when something other than a file stands at its part file's path, and
// that stop: an Io error of no transient class, so the row fails rather than pausing.
std::string not_a_file_sentence(const std::filesystem::path& path);
types::DownloadError not_a_file_error(const std::filesystem::path& path);

}  // namespace quorva::downloads::part_file
