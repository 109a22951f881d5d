/*
 * Keeps the JSON record beside each model file, finds models by id, and deletes a model with the
 * files that belong to it. Edits go through update_sidecar, which holds one process-wide mutex
 * from load to atomic write; plain reads take no lock. Deletion removes the model first, then its
 * companions, and last a projector that no other sidecar names. That last step runs under
 * mmproj_lifecycle_lock, so an install cannot start sharing the projector between the check and
 * the removal. The asynchronous deletion also stops a server running on the file before removing
 * it.
 */
#include "llm/server/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "config/paths.hpp"
#include "diagnostics/log.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "llm/tool_patch.hpp"
#include "runtime/blocking.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::llm::server::sidecar {
namespace {

namespace json = storage::json;
namespace fs = std::filesystem;
namespace filename = metadata::filename;

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::sidecar";
// Limit on what sanitize_stem returns, in bytes.
constexpr std::size_t kMaxStemBytes = 200;

// The positions are the case numbers in ModelSidecar::read: index 4 is "mmproj_path". A new field
// has to be added here, to the count of 11 in kSpec, to that switch and to ModelSidecar::write
// together; inserting one in the middle shifts the cases after it.
constexpr std::string_view kFields[] = {
    "id",          "repo",         "family",         "size_bytes",        "mmproj_path",     "vision_embedded",
    "thinking_supported", "audio_supported", "user_label", "sampling_overrides", "runtime_overrides"};

constexpr json::StructSpec kSpec{"ModelSidecar", kFields, 11, 1};

}  // namespace

// Absent texts and flags are written as null instead of being left out, so a saved file shows each
// key. The projector path goes out as its raw bytes, which is one way invalid UTF-8 can reach the
// check in encode_sidecar.
void ModelSidecar::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("repo").string_or_null(repo);
  w.key("family").string_or_null(family);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("mmproj_path").optional(mmproj_path, [](json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); });
  w.key("vision_embedded").boolean(vision_embedded);
  w.key("thinking_supported").bool_or_null(thinking_supported);
  w.key("audio_supported").bool_or_null(audio_supported);
  w.key("user_label").string_or_null(user_label);
  w.key("sampling_overrides").optional(sampling_overrides, [](json::Writer& w, const SamplingConfig& c) { c.write(w); });
  w.key("runtime_overrides").optional(runtime_overrides, [](json::Writer& w, const RuntimeOverrides& o) { o.write(w); });
  w.end_object();
}

json::Result<ModelSidecar> ModelSidecar::read(const json::Reader& rd, const json::Node& node) {
  using json::assign;
  ModelSidecar s;
  // The callback gets the field's index in kFields and answers an error, or nothing when the value
  // was taken.
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(s.id, rd.string(n));
      case 1: return assign(s.repo, rd.opt_string(n));
      case 2: return assign(s.family, rd.opt_string(n));
      case 3: return assign(s.size_bytes, rd.integer<std::uint64_t>(n));
      case 4: {
        auto p = rd.opt_string(n);
        if (!p) return p.error();
        // JSON null reads as no projector, the same as a missing key.
        s.mmproj_path = *p ? std::optional<std::filesystem::path>(std::move(**p)) : std::nullopt;
        return std::nullopt;
      }
      case 5: return assign(s.vision_embedded, rd.boolean(n));
      case 6: return assign(s.thinking_supported, rd.opt_boolean(n));
      case 7: return assign(s.audio_supported, rd.opt_boolean(n));
      case 8: return assign(s.user_label, rd.opt_string(n));
      case 9: return assign(s.sampling_overrides, rd.optional(n, [&](const json::Node& x) { return SamplingConfig::read(rd, x); }));
      case 10: return assign(s.runtime_overrides, rd.optional(n, [&](const json::Node& x) { return RuntimeOverrides::read(rd, x); }));
    }
    return std::nullopt;
  });
  if (!seen) return std::unexpected(seen.error());
  // Index 0, "id", is the one field asked for here; a record without it is rejected. Other missing
  // fields keep the defaults of a fresh ModelSidecar.
  if (auto e = json::require(rd, node, kSpec, *seen, {0})) return std::unexpected(*e);
  return s;
}

// Gives nothing for a record that is not valid UTF-8, which lets update_sidecar refuse it before
// it has touched the file on disk.
std::optional<std::string> encode_sidecar(const ModelSidecar& sidecar) {
  std::string text = json::to_pretty(sidecar);
  // The writer escapes control characters but passes other bytes through: invalid UTF-8 in any text
  // leaves invalid UTF-8 in the output.
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The cause of a failed parse is dropped; load_sidecar reports such a file as unreadable.
std::optional<ModelSidecar> decode_sidecar(std::string_view text) {
  auto record = json::from_text<ModelSidecar>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace quorva::llm::server::sidecar

namespace quorva::llm::server::sidecar {
namespace {

// Serialises every sidecar read-edit-write of the process. Held only around file work, never across an
// await, so a plain mutex on the calling (blocking) thread is right.
std::mutex& sidecar_lock() {
  static std::mutex m;
  return m;
}

enum class ReadOutcome : std::uint8_t { ok, missing, failed };

// The whole file; `missing` when there is nothing at the path (or a dangling link).
ReadOutcome read_whole(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOTDIR means that a parent in the path is itself a file, so nothing can exist there. Other
  // errors, such as a denied permission, are `failed`, because a file may well be there and
  // callers must not treat it as absent.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::missing : ReadOutcome::failed;
  out.clear();
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      // A directory at this path can be opened but not read, so it ends here. That is why callers
      // check for a regular file before they treat `failed` as a damaged sidecar.
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

// Splits a path for comparison by text, without asking the disk: "/a//b/" and "/a/./b" both give
// "/", "a", "b". A leading "." is kept, so "./a" differs from "a"; ".." is kept as well, and links
// are not resolved.
std::vector<std::string> path_parts(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." && !parts.empty()) continue;
    parts.push_back(s);
  }
  return parts;
}

std::string lower_name(const fs::path& path) { return filename::ascii_lower(filename::lossy_utf8(path.filename().native())); }

// A projector named by a sidecar is removed only when it is a projector file lying directly inside one of
// the directories the application keeps models in: a sidecar is outside input and may name any file.
bool projector_deletable(const ModelPlaces& places, const fs::path& mmproj) {
  const std::string name = lower_name(mmproj);
  if (!name.starts_with("mmproj") || !name.ends_with(".gguf")) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(mmproj, ec);
  if (ec) return false;
  // Resolves the directory and not the projector itself, so a linked projector is judged by where
  // the link lies. Removing it later takes away the link, not its target.
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return false;
  auto dirs = places.model_dirs;
  // The download directory counts even when it is not among the scanned ones.
  if (!places.download_dir.empty()) dirs.push_back(places.download_dir);
  for (const auto& dir : dirs) {
    // A fresh error code for each directory, so one that cannot be resolved is passed over and the
    // rest are still compared.
    std::error_code dir_ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(dir, dir_ec), dir_ec);
    if (!dir_ec && same_path(canonical, parent)) return true;
  }
  return false;
}

// Removes a projector that no other model uses; keeps it on any doubt. Runs with the projector lock held.
void settle_projector(const ModelPlaces& places, const fs::path& mmproj, bool in_use) {
  if (in_use) {
    log::info(kTarget, "mmproj kept (still referenced by another sidecar)");
    return;
  }
  if (!projector_deletable(places, mmproj)) {
    log::warn(kTarget, "mmproj kept (not a projector inside a model directory)", {{"path", mmproj}});
    return;
  }
  std::error_code ec;
  fs::remove(mmproj, ec);
  log::info(kTarget, "mmproj removed (no remaining consumer)");
}

std::expected<void, BackendError> remove_model_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    // remove answers false without an error when nothing was at the path; that is turned into an
    // error here, so a deletion that removed nothing is not reported as done.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(BackendError::internal(ec.message()));
  }
  return {};
}

// The files that belong to the model alone, once the model file itself is gone. Errors are ignored.
void remove_companions(const fs::path& path) {
  std::error_code ec;
  fs::remove(tool_patch::tool_template_path_for(path), ec);
  fs::remove(sidecar_path_for(path), ec);
}

// Model file removed first: when that fails nothing else is touched, so the model keeps its label and
// settings. Answers the projector the sidecar named.
std::expected<std::optional<fs::path>, BackendError> remove_model_and_companions(const fs::path& path) {
  std::optional<fs::path> mmproj;
  // Read before anything is removed, since remove_companions deletes the sidecar and with it the
  // projector's path. An unreadable sidecar names no projector, so that file stays on disk.
  if (auto sc = read_sidecar(path)) mmproj = sc->mmproj_path;
  if (auto removed = remove_model_file(path); !removed) return std::unexpected(removed.error());
  remove_companions(path);
  return mmproj;
}

// Every character of UTF-8 text at `i` (an invalid byte counts as one character): its length in bytes.
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The first byte fixes the length: 0xC3 starts a two-byte character, 0xE2 a three-byte one.
  // Stray continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a character and
  // count as 1.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 1;
  // A character cut off by the end of the text counts byte by byte, which also keeps the loop
  // below inside the text.
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

}  // namespace

fs::path models_dir() { return config::default_model_dir(); }

ModelPlaces ModelPlaces::of(const config::DesktopSettings& settings) {
  ModelPlaces places{settings.model_dirs, settings.download_paths.llm};
  // Without configured directories the default one is used, so places made here have at least one
  // directory to search.
  if (places.model_dirs.empty()) places.model_dirs.push_back(models_dir());
  return places;
}

// Judged by the name alone, in any letter case: the file need not exist, and a directory called
// "x.gguf" passes too.
bool is_model_file(const fs::path& path) { return filename::ascii_lower(filename::extension_lossy(path)) == "gguf"; }

// Replaces the last extension only: "tiny.Q4.gguf" gives "tiny.Q4.json".
fs::path sidecar_path_for(const fs::path& model_path) {
  fs::path p = model_path;
  p.replace_extension("json");
  return p;
}

// Compares spelling, not files: two links to one file are different paths here. Callers who need
// links resolved have to do so first, as projector_deletable does.
bool same_path(const fs::path& a, const fs::path& b) { return path_parts(a) == path_parts(b); }

// Keeps "no sidecar" apart from "a sidecar that cannot be used". Both come without a record, but
// the second may hold the user's data, so writing and projector removal treat it with care.
SidecarFile load_sidecar(const fs::path& model_path) {
  std::string text;
  switch (read_whole(sidecar_path_for(model_path), text)) {
    case ReadOutcome::missing: return {SidecarStatus::missing, std::nullopt};
    case ReadOutcome::failed: return {SidecarStatus::unreadable, std::nullopt};
    case ReadOutcome::ok: break;
  }
  auto record = decode_sidecar(text);
  if (!record) return {SidecarStatus::unreadable, std::nullopt};
  return {SidecarStatus::ok, std::move(record)};
}

// Drops the status, so a missing and an unreadable sidecar look alike. Code that goes on to
// overwrite or delete on the strength of the answer needs load_sidecar.
std::optional<ModelSidecar> read_sidecar(const fs::path& model_path) { return load_sidecar(model_path).record; }

std::expected<std::optional<ModelSidecar>, storage::IoError> update_sidecar(const fs::path& model_path,
                                                                         SidecarEdit edit) {
  // Held through load, edit and write, so two edits in this process cannot lose each other's
  // changes. The mutex is not recursive: an edit callback must not call update_sidecar or
  // write_sidecar.
  std::lock_guard lock(sidecar_lock());
  SidecarFile current = load_sidecar(model_path);
  std::optional<ModelSidecar> next = edit(current.record);
  // An edit that returns nothing declines: no file is written, and the caller gets the record as
  // loaded, which is empty if there was none.
  if (!next) return std::move(current.record);
  // Encoded before the old file is moved, so a record that cannot be encoded leaves the disk as it
  // was.
  auto text = encode_sidecar(*next);
  if (!text) return std::unexpected(storage::IoError::invalid_data("model sidecar is not valid UTF-8"));

  const fs::path target = sidecar_path_for(model_path);
  if (current.status == SidecarStatus::unreadable) {
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) {
      // The file may hold the user's label and overrides in a form we cannot read; keep it for them.
      fs::path kept = target;
      kept += ".unreadable";
      // "tiny.json" becomes "tiny.json.unreadable", replacing one kept earlier. If the rename
      // fails the update stops, as writing on would destroy the contents this step is meant to
      // keep.
      fs::rename(target, kept, ec);
      if (ec) {
        log::warn(kTarget, "failed to keep unreadable model sidecar", {{"error", ec.message()}});
        return std::unexpected(storage::IoError{ec, {}});
      }
      log::warn(kTarget, "unreadable model sidecar kept aside", {{"path", kept}});
    }
  }
  // Readers take no lock, so the file is replaced atomically to keep them from seeing a
  // half-written record.
  if (auto written = storage::atomic_write::write_atomic(target, *text); !written) {
    log::warn(kTarget, "failed to write model sidecar", {{"error", written.error().text()}});
    return std::unexpected(written.error());
  }
  // The record as written, which may include changes from other writers that the caller had not
  // seen.
  return next;
}

// g++ 12 false positive under sanitizers: asio's coroutine frame comes from aligned_alloc and goes back
// through the frame's own operator delete, which g++ takes for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<std::optional<ModelSidecar>, storage::IoError>> update_sidecar_async(
    fs::path model_path, SidecarEdit edit) {
  // The references captured here point at parameters held by value in the coroutine's frame, which
  // stays alive until the awaited work is done.
  co_return co_await runtime::blocking([&] { return update_sidecar(model_path, std::move(edit)); });
}
#pragma GCC diagnostic pop

// Replaces the whole record and ignores the current one, including fields saved by others since
// the caller read it. To change single fields, use update_sidecar. An unreadable old file is still
// kept aside.
std::expected<void, storage::IoError> write_sidecar(const fs::path& model_path, const ModelSidecar& sidecar) {
  auto done = update_sidecar(model_path, [&](std::optional<ModelSidecar>) { return std::optional(sidecar); });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::string sanitize_stem(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxStemBytes));
  // Puts one "-" for each character that is not kept, whatever its byte length: "é" is two bytes,
  // so "café" becomes "caf-". The output is plain ASCII, so stopping at the limit cannot cut a
  // character in half. Empty text stays empty.
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxStemBytes;) {
    const char c = text[i];
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == '.' || c == '_';
    out += keep ? c : '-';
    i += char_length(text, i);
  }
  return out;
}

// The first match in directory order wins, whether it matched by stem or by sidecar id.
std::optional<fs::path> resolve_model_path(const ModelPlaces& places, std::string_view id) {
  for (const auto& dir : places.model_dirs) {
    for (const auto& path : list_dir(dir)) {
      if (!is_model_file(path)) continue;
      // The stem is compared first because it needs no file read; the sidecar is opened when the
      // stem differs.
      if (filename::file_stem_lossy(path) == id) return path;
      if (auto sc = read_sidecar(path); sc && sc->id == id) return path;
    }
  }
  return std::nullopt;
}

// Goes from cheap to costly: the sidecar's flag, then a recorded projector that still exists, then
// the model file itself. An unknown id gives false, and so does a file from which no answer can be
// had.
bool model_supports_vision(const ModelPlaces& places, std::string_view id) {
  const auto path = resolve_model_path(places, id);
  if (!path) return false;
  if (auto sc = read_sidecar(*path)) {
    if (sc->vision_embedded) return true;
    struct stat st;
    if (sc->mmproj_path && ::stat(sc->mmproj_path->c_str(), &st) == 0) return true;
  }
  return metadata::gguf_sniff::detect_embedded_vision(*path).value_or(false);
}

namespace mmproj_lifecycle_lock {
// An async mutex, because delete_model_file_async holds it across awaits, which the plain sidecar
// mutex must not be.
runtime::AsyncMutex<>& LOCK() {
  static runtime::AsyncMutex<> lock;
  return lock;
}
}  // namespace mmproj_lifecycle_lock

bool mmproj_in_use_by_other(const ModelPlaces& places, const fs::path& mmproj_path,
                            const std::optional<fs::path>& exclude) {
  for (const auto& dir : places.model_dirs) {
    for (const auto& path : list_dir(dir)) {
      if (!is_model_file(path)) continue;
      // The excluded model's own reference does not count, so a caller can ask about a model that
      // is still on disk.
      if (exclude && same_path(path, *exclude)) continue;
      const SidecarFile sc = load_sidecar(path);
      // What an unreadable sidecar names is unknown, so it counts as a user of the projector: a
      // file kept needlessly costs space, one removed wrongly breaks a model. If no regular file
      // is there, nothing can be lost and the search goes on.
      if (sc.status == SidecarStatus::unreadable) {
        std::error_code ec;
        if (fs::is_regular_file(sidecar_path_for(path), ec)) {
          log::warn(kTarget, "sidecar JSON unreadable during orphan-mmproj scan; keeping projector to avoid data loss");
          return true;
        }
        continue;
      }
      if (sc.record && sc.record->mmproj_path && same_path(*sc.record->mmproj_path, mmproj_path)) return true;
    }
  }
  return false;
}

std::expected<void, BackendError> delete_model_file(const ModelPlaces& places, std::string_view id) {
  const auto path = resolve_model_path(places, id);
  if (!path) return std::unexpected(BackendError::model_not_found(std::string(id)));
  auto removed = remove_model_and_companions(*path);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return {};
  // An install attaching this projector to another model holds the lock until that model's sidecar names it.
  auto guard = mmproj_lifecycle_lock::LOCK().lock_blocking();
  // No exclusion is passed, because the deleted model's file is already gone and the listing no
  // longer meets it.
  settle_projector(places, **removed, mmproj_in_use_by_other(places, **removed));
  return {};
}

boost::asio::awaitable<std::expected<void, BackendError>> delete_model_file_async(
    ModelPlaces places, std::string id, RunningModelPathCell running_model_path,
    LlamaServerChildCell llama_server_child) {
  // Taken before the id is resolved and held to the end, unlike in the blocking version. Locks are
  // then taken in the order projector, server slot, running path; other code that holds more than
  // one of them has to keep this order to avoid a deadlock.
  auto guard = co_await mmproj_lifecycle_lock::LOCK().lock();
  // File work is handed to runtime::blocking throughout, so it does not hold up the thread that
  // runs the coroutines.
  const auto path = co_await runtime::blocking([&] { return resolve_model_path(places, id); });
  if (!path) co_return std::unexpected(BackendError::model_not_found(id));

  {
    // Compared and cleared under the slot, so a server started on this file meanwhile is seen and stopped.
    auto slot = co_await llama_server_child->lock();
    // Copied out in its own scope so that the read guard is released before the write lock on the
    // same cell is requested below; holding both would wait forever.
    std::optional<std::string> running;
    {
      auto r = co_await running_model_path->read();
      running = *r;
    }
    if (running && same_path(*running, *path)) {
      // Moving from an optional leaves it engaged with a moved-from child, so the slot has to be
      // reset as well to read as empty.
      std::optional<runtime::process::Child> old = std::move(*slot);
      slot->reset();
      if (old && old->valid()) {
        try {
          co_await old->kill_and_wait();
        } catch (...) {
          // The guard's destructor still kills and reaps it.
        }
      }
      // Cleared while the slot is still held, so no one holding the slot sees the path of a server
      // that has been stopped.
      auto w = co_await running_model_path->write();
      *w = std::nullopt;
    }
  }

  // Runs after the block above has released the slot and dealt with the running server, so the
  // model file is not removed from under it.
  auto removed = co_await runtime::blocking([&] { return remove_model_and_companions(*path); });
  if (!removed) co_return std::unexpected(removed.error());
  if (!*removed) co_return std::expected<void, BackendError>{};
  const fs::path mmproj = **removed;
  // Starts as true, and a failed check sets it to true again, so the projector is removed only
  // after a completed search found no other user.
  bool in_use = true;
  try {
    in_use = co_await runtime::blocking([&] { return mmproj_in_use_by_other(places, mmproj); });
  } catch (...) {
    in_use = true;
  }
  co_await runtime::blocking([&] { settle_projector(places, mmproj, in_use); });
  co_return std::expected<void, BackendError>{};
}

// One level deep and in no particular order. A directory that cannot be opened gives an empty
// list, so callers treat it like one without models; an error midway keeps the entries read so
// far.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace quorva::llm::server::sidecar
