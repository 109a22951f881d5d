/*
 * Keeps the list of paused downloads as versioned JSON and gets back as much of it as it can.
 * save_to() replaces the file through an atomic write, and load_from() takes it whole or not at
 * all. load_salvaging() runs salvage_text(), which falls back from a typed read to reading entry
 * by entry and then to scanning the raw text, and it moves a damaged file aside. It has to run
 * before the next save, because a save replaces the file it would salvage. Disk work is awaited
 * through the runtime's helpers, and no state is held between calls.
 */
#include "downloads/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "diagnostics/log.hpp"
#include "runtime/atomic_write_async.hpp"
#include "storage/atomic_write.hpp"
#include "runtime/blocking.hpp"

namespace quorva::downloads::persistence {

namespace fs = std::filesystem;
namespace json = storage::json;
namespace log = diagnostics::log;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::persistence";
// A name's place here is its index in read_field() and in the required set {0, 1, 2} of
// PausedEntry::read(). Inserting or moving a name without changing both would put values into the
// wrong members, so a new key goes at the end with its own case.
constexpr std::string_view kEntryFields[] = {"id",         "model_ref", "bytes_downloaded", "kind",   "total_bytes",
                                             "sha256",     "version_id", "file_id",         "file_name", "url",
                                             "target",     "lora",      "name",             "sidecar",   "crc32",
                                             "door",       "mmproj_ref"};
constexpr json::StructSpec kEntrySpec{"PausedEntry", kEntryFields, 15, 3};

// Calls itself for each item and member, so the output nests as the parsed tree does and members
// keep their order. Integers have their own cases apart from floating, so a large id is not pushed
// through a double and rounded.
void write_node(json::Writer& w, const json::Node& n) {
  using K = json::Node::Kind;
  switch (n.kind) {
    case K::null: w.null(); break;
    case K::boolean: w.boolean(n.boolean); break;
    case K::pos_int: w.unsigned_integer(n.pos_int); break;
    case K::neg_int: w.integer(n.neg_int); break;
    case K::floating: w.f64(n.floating); break;
    case K::string: w.string(n.string); break;
    case K::array:
      w.begin_array();
      for (const auto& item : n.items) write_node(w, item);
      w.end_array();
      break;
    case K::object:
      w.begin_object();
      for (const auto& [k, v] : n.members) {
        w.key(k);
        write_node(w, v);
      }
      w.end_object();
      break;
  }
}

// An object kept as its compact text; null: absent.
json::Result<std::optional<std::string>> object_text(const json::Reader& rd, const json::Node& n) {
  if (n.kind == json::Node::Kind::null) return std::nullopt;
  if (n.kind != json::Node::Kind::object) return std::unexpected(rd.invalid_type(n, "a map"));
  // Any other type is an error rather than an absent value: a "sidecar" of 5 makes the whole entry
  // fail to read. The text of an object is rebuilt from its node, so the file's spacing is dropped
  // and PausedEntry::write() can put the result back raw.
  json::Writer w;
  write_node(w, n);
  return w.take();
}
constexpr std::string_view kStateFields[] = {"version", "paused"};
constexpr json::StructSpec kStateSpec{"PersistedState", kStateFields, 2, 0};

// The whole file, or none when it cannot be read or is no regular file: opened without waiting for a writer
// (a FIFO put there would otherwise hold the thread for good) and checked once open, so nothing swapped in
// after a look at the path is read either.
std::optional<std::string> read_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each return below, including those for a non-regular file and for a
  // failed read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is tried again. Any other failure discards the part already
      // read, since half a text would pass for a damaged file and load_salvaging() would move a
      // good one aside.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::string_view default_kind() { return "gguf"; }

// Looks at the path itself first and then at what it leads to. A link to a regular file gives
// false, while a dangling link gives true, because its target has no regular type. If the first
// look fails the answer is false, and the caller's own open or write then meets the error.
bool holds_other_than_a_file(const fs::path& path) {
  std::error_code ec;
  const auto link = fs::symlink_status(path, ec);
  if (ec || link.type() == fs::file_type::not_found) return false;
  const auto target = fs::status(path, ec);
  return ec || target.type() != fs::file_type::regular;
}

// Optional members are left out when absent rather than written as null, so an entry without them
// holds just its first four keys.
void PausedEntry::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("model_ref").string(model_ref);
  w.key("bytes_downloaded").unsigned_integer(bytes_downloaded);
  w.key("kind").string(kind);
  if (total_bytes) w.key("total_bytes").unsigned_integer(*total_bytes);
  if (sha256) w.key("sha256").string(*sha256);
  if (version_id) w.key("version_id").unsigned_integer(*version_id);
  if (file_id) w.key("file_id").unsigned_integer(*file_id);
  if (file_name) w.key("file_name").string(*file_name);
  if (url) w.key("url").string(*url);
  if (target) w.key("target").string(*target);
  if (lora) w.key("lora").boolean(*lora);
  if (name) w.key("name").string(*name);
  // Goes out unquoted and as it stands, so the member must already hold one complete JSON value;
  // anything else would break the whole file. object_text() produces such text on the way in.
  if (sidecar) w.key("sidecar").raw(*sidecar);
  if (crc32) w.key("crc32").string(*crc32);
  if (door) w.key("door").string(*door);
  if (mmproj_ref) w.key("mmproj_ref").string(*mmproj_ref);
  w.end_object();
}

namespace {

// One key of an entry, by its place in kEntryFields; the entry keeps its value only when it reads.
std::optional<json::Error> read_field(const json::Reader& rd, PausedEntry& e, std::size_t i, const json::Node& n) {
  switch (i) {
    case 0: return json::assign(e.id, rd.string(n));
    case 1: return json::assign(e.model_ref, rd.string(n));
    case 2: return json::assign(e.bytes_downloaded, rd.integer<std::uint64_t>(n));
    case 3: return json::assign(e.kind, rd.string(n));
    case 4: return json::assign(e.total_bytes, rd.opt_integer<std::uint64_t>(n));
    case 5: return json::assign(e.sha256, rd.opt_string(n));
    case 6: return json::assign(e.version_id, rd.opt_integer<std::uint64_t>(n));
    case 7: return json::assign(e.file_id, rd.opt_integer<std::uint64_t>(n));
    case 8: return json::assign(e.file_name, rd.opt_string(n));
    case 9: return json::assign(e.url, rd.opt_string(n));
    case 10: return json::assign(e.target, rd.opt_string(n));
    case 11: return json::assign(e.lora, rd.opt_boolean(n));
    case 12: return json::assign(e.name, rd.opt_string(n));
    case 13: return json::assign(e.sidecar, object_text(rd, n));
    case 14: return json::assign(e.crc32, rd.opt_string(n));
    case 15: return json::assign(e.door, rd.opt_string(n));
    // Takes index 16, the last name in kEntryFields. A name added after it would also land here
    // until it has a case of its own.
    default: return json::assign(e.mmproj_ref, rd.opt_string(n));
  }
}

}  // namespace

json::Result<PausedEntry> PausedEntry::read(const json::Reader& rd, const json::Node& node) {
  PausedEntry e;
  auto seen = json::read_struct(rd, node, kEntrySpec, [&](std::size_t i, const json::Node& n) {
    return read_field(rd, e, i, n);
  });
  if (!seen) return std::unexpected(seen.error());
  // Only id, model_ref and bytes_downloaded must be present. Without a "kind" the entry keeps the
  // default from default_kind(), and the optional members stay absent.
  if (auto err = json::require(rd, node, kEntrySpec, *seen, {0, 1, 2})) return std::unexpected(*err);
  return e;
}

void PersistedState::write(json::Writer& w) const {
  w.begin_object();
  w.key("version").unsigned_integer(version);
  w.key("paused").begin_array();
  for (const auto& e : paused) e.write(w);
  w.end_array();
  w.end_object();
}

// Nothing is required here, unlike in an entry: a missing "version" leaves 1 and a missing
// "paused" leaves an empty list. One entry that does not read fails the whole state, which is why
// salvage_text() has a second pass over the items.
json::Result<PersistedState> PersistedState::read(const json::Reader& rd, const json::Node& node) {
  PersistedState s;
  auto seen = json::read_struct(rd, node, kStateSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    if (i == 0) return json::assign(s.version, rd.integer<std::uint32_t>(n));
    return json::assign(s.paused, rd.list(n, [&](const json::Node& item) { return PausedEntry::read(rd, item); }));
  });
  if (!seen) return std::unexpected(seen.error());
  return s;
}

std::optional<fs::path> state_file_path() {
  fs::path base;
  // An empty or relative value fails is_absolute() and falls through to HOME. With
  // XDG_CONFIG_HOME=/cfg the result is /cfg/Quorva/downloads-state.json; with "cfg" and
  // HOME=/home/u it is /home/u/.config/Quorva/downloads-state.json.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "Quorva" / kFileName;
}

boost::asio::awaitable<void> save_to(fs::path path, PersistedState state) {
  // A folder or FIFO in the file's place is the user's; the rename would replace a FIFO and fail on a folder.
  if (co_await runtime::blocking([&] { return holds_other_than_a_file(path); })) {
    log::warn(kTarget, "downloads-state: not a file; the paused downloads are not kept", {{"path", path}});
    co_return;
  }
  // The folder may not exist before the first save, and the write needs it. One that is already
  // there is no error. The error code is handed back out of the blocking call, so the logging
  // happens in the coroutine.
  const std::error_code made = co_await runtime::blocking([&] {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return ec;
  });
  if (made) {
    log::warn(kTarget, "downloads-state: create_dir_all failed", {{"error", made.message()}});
    co_return;
  }
  std::string text = json::to_pretty(state);
  if (auto written = co_await runtime::atomic_write_async::write_atomic_async(path, std::move(text)); !written)
    log::warn(kTarget, "downloads-state: atomic write failed", {{"error", written.error().text()}});
}

// All or nothing: a single bad entry empties the result. A file that is missing or cannot be read
// gives the same empty list but without a log line, so a first start stays quiet.
boost::asio::awaitable<std::vector<PausedEntry>> load_from(fs::path path) {
  const auto text = co_await runtime::blocking([&] { return read_regular(path); });
  if (!text) co_return std::vector<PausedEntry>{};
  auto state = json::from_text<PersistedState>(*text);
  if (!state) {
    log::warn(kTarget, "downloads-state.json malformed; ignoring", {{"error", state.error().message}});
    co_return std::vector<PausedEntry>{};
  }
  if (state->version != 1) {
    log::warn(kTarget, "downloads-state.json unknown version; ignoring", {{"version", state->version}});
    co_return std::vector<PausedEntry>{};
  }
  co_return std::move(state->paused);
}

namespace {

// What a damaged entry still says of itself: each of its keys that reads, as the reader takes it (the first
// of a key given twice); the others stay absent.
LostEntry lost_from(const json::Node& node) {
  LostEntry e;
  // An item that is no object, such as a bare number in the list, still counts as one lost entry,
  // with an empty id and the default values.
  if (node.kind != json::Node::Kind::object) return e;
  const json::Reader rd(json::Source::text);
  std::vector<bool> seen(std::size(kEntryFields), false);
  for (const auto& [key, value] : node.members) {
    const auto* at = std::find(std::begin(kEntryFields), std::end(kEntryFields), key);
    if (at == std::end(kEntryFields)) continue;
    const auto i = static_cast<std::size_t>(at - std::begin(kEntryFields));
    if (seen[i]) continue;
    // Marked before the value is read, so when the first of two equal keys does not read, the
    // second is not tried in its place.
    seen[i] = true;
    (void)read_field(rd, e, i, value);
  }
  return e;
}

// A text that is no JSON at all: the ids it names, found by their key.
std::vector<LostEntry> ids_in(std::string_view text) {
  std::vector<LostEntry> out;
  // The quotes are part of the search, so "version_id" and "file_id" do not match.
  constexpr std::string_view kKey = "\"id\"";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t close = text.find('"', i + 1);
    // An id whose closing quote was cut off is skipped. The limit of 512 bytes keeps a quote much
    // further on from turning a long stretch of damaged text into an id.
    if (close == std::string_view::npos || close - i - 1 > 512) continue;
    const std::string_view id = text.substr(i + 1, close - i - 1);
    // Escapes are not decoded here, and the quote found above may itself be an escaped one, so an
    // id with a backslash is dropped rather than reported wrongly.
    if (id.find('\\') != std::string_view::npos || !json::is_valid_utf8(id)) continue;
    LostEntry lost;
    lost.id = std::string(id);
    out.push_back(std::move(lost));
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when only space is left, so callers compare the result with the size before
// they index.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The end (one past) of the object that opens at `at`, or npos when the text ends inside it; `at_comma` is
// told where each comma between its own members stands.
template <class AtComma>
std::size_t scan_object(std::string_view text, std::size_t at, AtComma at_comma) {
  // Counts braces and brackets together, and `at` must stand on the opening brace so that depth 1
  // means the object's own members. In {"a":[1,2],"b":3} the comma at 7 lies at depth 2 and is
  // passed over, the one at 10 is reported, and the result is 17.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string. Braces and commas inside
      // strings are not counted either, which matters for names and addresses.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    else if (c == ',' && depth == 1) at_comma(i);
  }
  return std::string_view::npos;
}

std::size_t object_end(std::string_view text, std::size_t at) {
  return scan_object(text, at, [](std::size_t) {});
}

// The members of an entry that does not parse (cut short at the end of the text, or damaged inside) that
// stand whole each on its own: a cut entry keeps every key before the cut.
json::Node whole_members(std::string_view text) {
  json::Node out;
  out.kind = json::Node::Kind::object;
  // Wraps one stretch of text in braces and parses it alone, so a damaged member costs only
  // itself. It must yield exactly one member; an empty stretch, as in {}, is refused at the start.
  const auto take = [&](std::size_t from, std::size_t to) {
    if (to <= from || to > text.size()) return;
    std::string member;
    member.reserve(to - from + 2);
    member += '{';
    member += text.substr(from, to - from);
    member += '}';
    const auto one = json::parse(member);
    if (one && one->kind == json::Node::Kind::object && one->members.size() == 1)
      out.members.push_back(one->members.front());
  };
  // Starts just past the opening brace. For {"id":"a","kind":"g the comma at 9 hands over
  // "id":"a", and the cut "kind" is left out. Taking the tail anyway could turn a count of 1234
  // cut after 12 into a believable 12.
  std::size_t from = 1;
  const std::size_t end = scan_object(text, 0, [&](std::size_t comma) {
    take(from, comma);
    from = comma + 1;
  });
  // The member after the last comma is whole only where the object closes.
  if (end != std::string_view::npos) take(from, end - 1);
  return out;
}

// A text that does not parse (cut short, or damaged further on): the entries of its "paused" list that stand
// whole before the damage, read one by one, then the ids the rest of the text names.
void salvage_cut(std::string_view text, Salvaged& out) {
  // Another version's file is not this reader's to judge, cut short or not.
  if (std::size_t v = text.find("\"version\""); v != std::string_view::npos) {
    // The 9 is the length of "version" with its quotes, so the scan goes on right behind the key.
    v = skip_space(text, v + 9);
    if (v < text.size() && text[v] == ':') {
      v = skip_space(text, v + 1);
      std::uint64_t number = 0;
      std::size_t digits = 0;
      // At most ten digits are taken, which cannot overflow 64 bits. With no digits at all, as for
      // a quoted or cut value, the text is treated as this version's and salvaged.
      for (; v < text.size() && text[v] >= '0' && text[v] <= '9' && digits < 10; ++v, ++digits)
        number = number * 10 + static_cast<std::uint64_t>(text[v] - '0');
      if (digits > 0 && number != 1) {
        out.other_version = number;
        return;
      }
    }
  }
  // From here on the file counts as damaged, even if no lost entry is found: load_salvaging() goes
  // by whether the list is set, not by its size.
  out.lost.emplace();
  constexpr std::string_view kPaused = "\"paused\"";
  std::size_t i = text.find(kPaused);
  if (i != std::string_view::npos) {
    i = skip_space(text, i + kPaused.size());
    if (i < text.size() && text[i] == ':') i = skip_space(text, i + 1);
    if (i < text.size() && text[i] == '[') {
      ++i;
      const json::Reader rd(json::Source::text);
      for (;;) {
        i = skip_space(text, i);
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
        // Stops at the closing bracket, at the end of the text or at anything that opens no
        // object. `i` stays there, so the id search below covers what the loop did not read.
        if (i >= text.size() || text[i] != '{') break;
        const std::size_t end = object_end(text, i);
        if (end == std::string_view::npos) {
          // Cut inside this entry: the keys before the cut still name it.
          out.lost->push_back(lost_from(whole_members(text.substr(i))));
          // Nothing is left behind a cut entry. Moving to the end keeps the id search from going
          // over its text a second time.
          i = text.size();
          break;
        }
        const auto node = json::parse(text.substr(i, end - i));
        if (!node) {
          out.lost->push_back(lost_from(whole_members(text.substr(i, end - i))));
          // Its braces still balance, so the entries behind it can be read: only this one goes to
          // the lost list.
          i = end;
          continue;
        }
        if (auto entry = PausedEntry::read(rd, *node)) out.entries.push_back(std::move(*entry));
        else out.lost->push_back(lost_from(*node));
        i = end;
      }
    } else {
      // No list opens after the key, so there are no entries to step through and the id search
      // takes the whole text.
      i = 0;
    }
  } else {
    i = 0;
  }
  // The ids the rest names, each once beside the entries already told.
  for (auto& named : ids_in(text.substr(i)))
    if (std::none_of(out.lost->begin(), out.lost->end(), [&](const LostEntry& e) { return e.id == named.id; }))
      out.lost->push_back(std::move(named));
}

// A path is a string of bytes here and need not be UTF-8. When it is not, only its file name is
// written, so whoever reads the notice cannot count on a full path.
void write_path(json::Writer& w, const fs::path& path) {
  const std::string& text = path.native();
  if (json::is_valid_utf8(text)) w.string(text);
  else w.string(path.filename().string());
}

}  // namespace

// Tries the strictest reading first. A text that reads whole gives its entries with `lost` unset;
// valid JSON of the wrong shape is taken item by item; text that does not parse goes to
// salvage_cut(). Of three entries where the second lacks its model_ref, two land in `entries` and
// one in `lost`, with its id.
Salvaged salvage_text(std::string_view text) {
  Salvaged out;
  // An empty file names nothing that could be lost.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  if (auto state = json::from_text<PersistedState>(text); state) {
    if (state->version == 1) out.entries = std::move(state->paused);
    else out.other_version = state->version;
    return out;
  }
  auto node = json::parse(text);
  if (!node) {
    salvage_cut(text, out);
    return out;
  }
  const json::Reader rd(json::Source::text);
  // Set before the shape is looked at, so valid JSON that is no object, or has no "paused" list,
  // is still reported as damaged and moved aside.
  out.lost.emplace();
  if (node->kind != json::Node::Kind::object) return out;
  const json::Node* paused = nullptr;
  for (const auto& [key, value] : node->members) {
    // Another version's file is not this reader's to judge.
    if (key == "version" && value.kind == json::Node::Kind::pos_int && value.pos_int != 1) {
      // Another version may lay out its entries differently and so fail the typed read without
      // being damaged. Clearing `lost` keeps load_salvaging() from moving that file.
      out.lost.reset();
      out.other_version = value.pos_int;
      return out;
    }
    // Only remembered here and read after the loop, because a "version" that stands behind the
    // list must still be able to stop the read. Of two lists the first counts.
    if (key == "paused" && paused == nullptr) paused = &value;
  }
  if (paused == nullptr || paused->kind != json::Node::Kind::array) return out;
  for (const auto& item : paused->items) {
    auto entry = PausedEntry::read(rd, item);
    if (entry) {
      out.entries.push_back(std::move(*entry));
      continue;
    }
    out.lost->push_back(lost_from(item));
  }
  return out;
}

// Ids and part files each go out twice, as a plain list and as objects that add the name or the
// size. The vectors are matched by index, so whoever fills them must keep them in the same order.
void StateNotice::write(json::Writer& w) const {
  w.begin_object();
  w.key("path"), write_path(w, path);
  w.key("kept_as");
  if (kept_as) write_path(w, *kept_as);
  else w.null();
  w.key("downloads").strings(downloads);
  w.key("lost").begin_array();
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    w.begin_object();
    w.key("id").string(downloads[i]);
    // When the names run short, the id stands in for the name; a missing size is likewise written
    // as 0 below.
    w.key("name").string(i < download_names.size() ? download_names[i] : downloads[i]);
    w.end_object();
  }
  w.end_array();
  w.key("refused").strings(refused);
  w.key("part_files").begin_array();
  for (const auto& part : part_files) write_path(w, part);
  w.end_array();
  w.key("parts").begin_array();
  for (std::size_t i = 0; i < part_files.size(); ++i) {
    w.begin_object();
    w.key("path"), write_path(w, part_files[i]);
    w.key("bytes").unsigned_integer(i < part_sizes.size() ? part_sizes[i] : 0);
    w.end_object();
  }
  w.end_array();
  w.key("not_a_file").boolean(not_a_file);
  w.end_object();
}

// The check, the read, the salvage and the move all happen in one blocking call, in that order.
// The entries come from the text already in memory, so they are returned even when the damaged
// file cannot be moved.
boost::asio::awaitable<Salvaged> load_salvaging(fs::path path) {
  co_return co_await runtime::blocking([&]() -> Salvaged {
    if (holds_other_than_a_file(path)) {
      log::warn(kTarget, "downloads-state.json is not a file; not read, and no pause is kept", {{"path", path}});
      Salvaged out;
      out.not_a_file = true;
      return out;
    }
    const auto text = read_regular(path);
    // A file that is missing or cannot be read gives a result with nothing set, the same as an
    // empty file, and is not reported as damage.
    if (!text) return {};
    Salvaged out = salvage_text(*text);
    if (out.other_version)
      log::warn(kTarget, "downloads-state.json unknown version; ignoring", {{"version", *out.other_version}});
    // Unset for a file that reads whole, is empty or is of another version; those stay where they
    // are. A list that is set but empty goes on to the move.
    if (!out.lost) return out;
    log::warn(kTarget, "downloads-state.json damaged; restoring the entries that read",
              {{"restored", out.entries.size()}, {"lost", out.lost->size()}});
    // Out of the way of the queue's next write, which would replace or delete it.
    if (auto kept = storage::atomic_write::keep_aside(path, "unreadable"); !kept)
      log::warn(kTarget, "could not keep the damaged downloads-state.json aside", {{"error", kept.error().text()}});
    else if (*kept) {
      log::warn(kTarget, "damaged downloads-state.json kept", {{"path", **kept}});
      // Set only when a copy was really put aside, so a notice built from it can tell a moved file
      // from one that stayed.
      out.kept_as = std::move(**kept);
    }
    return out;
  });
}

}  // namespace quorva::downloads::persistence
