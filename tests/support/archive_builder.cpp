/*
 * Turns a list of entries into archive bytes held in a string, and hashes such bytes. Both archive
 * kinds share one routine that differs only in the format and filter it sets up. libarchive hands
 * its output to a callback that appends to the string, which is complete only once the writer has
 * been closed.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>

namespace quorva::testing {

namespace {

// Returning the full length tells libarchive that the whole block was taken; a negative value
// would signal an error.
la_ssize_t append(struct archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// libarchive's failure codes are negative and grow worse downwards, so ARCHIVE_WARN itself passes
// while ARCHIVE_FAILED and ARCHIVE_FATAL throw.
void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    const char* err = archive_error_string(a);
    throw std::runtime_error(std::string(what) + ": " + (err ? err : "?"));
  }
}

std::string build(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    check(a, archive_write_set_format_zip(a), "format");
  } else {
    check(a, archive_write_set_format_pax_restricted(a), "format");
    check(a, archive_write_add_filter_gzip(a), "filter");
  }
  // Write every byte as it comes; the default blocking pads the last block, which is fine for tar but not
  // needed.
  archive_write_set_bytes_in_last_block(a, 1);
  // Format and filter have to be set before this call. The writer keeps the address of the string,
  // so the string must stay in place until the close.
  check(a, archive_write_open(a, &out, nullptr, &append, nullptr), "open");

  // A fixed time keeps the entries' timestamps independent of the clock.
  const std::time_t stamp = 1'700'000'000;
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, stamp, 0);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be known before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Type::hardlink:
        // A hard link is a regular file entry that names its target and has no body, hence the
        // zero size.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    check(a, archive_write_header(a, entry), "header");
    // For links the data is the target, already set on the entry, so only regular files write a
    // body.
    if (e.type == ArchiveEntry::Type::file && !e.data.empty()) {
      // The call returns a byte count or a negative code; any negative one is passed on as fatal
      // so that check throws.
      if (archive_write_data(a, e.data.data(), e.data.size()) < 0) check(a, ARCHIVE_FATAL, "data");
    }
    archive_entry_free(entry);
  }
  // Closing still sends output through the callback, such as the end of the gzip stream or the
  // zip's central directory, so it must precede the return.
  check(a, archive_write_close(a), "close");
  archive_write_free(a);
  return out;
}

}  // namespace

std::string build_tar_gz(const std::vector<ArchiveEntry>& entries) { return build(entries, false); }

std::string build_zip(const std::vector<ArchiveEntry>& entries) { return build(entries, true); }

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: 0xa7 becomes "a" and then "7".
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace quorva::testing
