#include "downloads/persistence.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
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
constexpr std::string_view kEntryFields[] = {"id",   "model_ref",   "bytes_downloaded",
                                             "kind", "total_bytes", "sha256"};
constexpr json::StructSpec kEntrySpec{"PausedEntry", kEntryFields, 6, 3};
constexpr std::string_view kStateFields[] = {"version", "paused"};
constexpr json::StructSpec kStateSpec{"PersistedState", kStateFields, 2, 0};

}  // namespace

std::string_view default_kind() { return "gguf"; }

void PausedEntry::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("model_ref").string(model_ref);
  w.key("bytes_downloaded").unsigned_integer(bytes_downloaded);
  w.key("kind").string(kind);
  if (total_bytes) w.key("total_bytes").unsigned_integer(*total_bytes);
  if (sha256) w.key("sha256").string(*sha256);
  w.end_object();
}

json::Result<PausedEntry> PausedEntry::read(const json::Reader& rd, const json::Node& node) {
  PausedEntry e;
  auto seen = json::read_struct(rd, node, kEntrySpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(e.id, rd.string(n));
      case 1: return json::assign(e.model_ref, rd.string(n));
      case 2: return json::assign(e.bytes_downloaded, rd.integer<std::uint64_t>(n));
      case 3: return json::assign(e.kind, rd.string(n));
      case 4: return json::assign(e.total_bytes, rd.opt_integer<std::uint64_t>(n));
      default: return json::assign(e.sha256, rd.opt_string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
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

boost::asio::awaitable<std::vector<PausedEntry>> load_from(fs::path path) {
  const auto text = co_await runtime::blocking([&]() -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
  });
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

std::optional<std::string> member_text(const json::Node& node, std::string_view key) {
  if (node.kind != json::Node::Kind::object) return std::nullopt;
  for (const auto& [k, v] : node.members)
    if (k == key && v.kind == json::Node::Kind::string) return v.string;
  return std::nullopt;
}

// A text that is no JSON at all: the ids it names, found by their key.
std::vector<LostEntry> ids_in(std::string_view text) {
  std::vector<LostEntry> out;
  constexpr std::string_view kKey = "\"id\"";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos || close - i - 1 > 512) continue;
    const std::string_view id = text.substr(i + 1, close - i - 1);
    if (id.find('\\') != std::string_view::npos || !json::is_valid_utf8(id)) continue;
    out.push_back({std::string(id), {}});
  }
  return out;
}

void write_path(json::Writer& w, const fs::path& path) {
  const std::string& text = path.native();
  if (json::is_valid_utf8(text)) w.string(text);
  else w.string(path.filename().string());
}

}  // namespace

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
    out.lost = ids_in(text);
    return out;
  }
  const json::Reader rd(json::Source::text);
  out.lost.emplace();
  if (node->kind != json::Node::Kind::object) return out;
  const json::Node* paused = nullptr;
  for (const auto& [key, value] : node->members) {
    // Another version's file is not this reader's to judge.
    if (key == "version" && value.kind == json::Node::Kind::pos_int && value.pos_int != 1) {
      out.lost.reset();
      out.other_version = value.pos_int;
      return out;
    }
    if (key == "paused" && paused == nullptr) paused = &value;
  }
  if (paused == nullptr || paused->kind != json::Node::Kind::array) return out;
  for (const auto& item : paused->items) {
    auto entry = PausedEntry::read(rd, item);
    if (entry) {
      out.entries.push_back(std::move(*entry));
      continue;
    }
    out.lost->push_back({member_text(item, "id").value_or(""), member_text(item, "model_ref").value_or("")});
  }
  return out;
}

void StateNotice::write(json::Writer& w) const {
  w.begin_object();
  w.key("path"), write_path(w, path);
  w.key("kept_as");
  if (kept_as) write_path(w, *kept_as);
  else w.null();
  w.key("downloads").strings(downloads);
  w.key("part_files").begin_array();
  for (const auto& part : part_files) write_path(w, part);
  w.end_array();
  w.end_object();
}

boost::asio::awaitable<Salvaged> load_salvaging(fs::path path) {
  co_return co_await runtime::blocking([&]() -> Salvaged {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return {};
    in.close();
    Salvaged out = salvage_text(s.str());
    if (out.other_version)
      log::warn(kTarget, "downloads-state.json unknown version; ignoring", {{"version", *out.other_version}});
    if (!out.lost) return out;
    log::warn(kTarget, "downloads-state.json damaged; restoring the entries that read",
              {{"restored", out.entries.size()}, {"lost", out.lost->size()}});
    // Out of the way of the queue's next write, which would replace or delete it.
    if (auto kept = storage::atomic_write::keep_aside(path, "unreadable"); !kept)
      log::warn(kTarget, "could not keep the damaged downloads-state.json aside", {{"error", kept.error().text()}});
    else if (*kept) {
      log::warn(kTarget, "damaged downloads-state.json kept", {{"path", **kept}});
      out.kept_as = std::move(**kept);
    }
    return out;
  });
}

}  // namespace quorva::downloads::persistence
