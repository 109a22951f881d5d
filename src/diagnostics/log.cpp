#include "diagnostics/log.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quorva::diagnostics::log {
namespace {

struct Directive {
  std::string prefix;  // empty: the default level
  Level level;
};

std::optional<Level> parse_level(std::string_view text) {
  if (text == "trace") return Level::trace;
  if (text == "debug") return Level::debug;
  if (text == "info") return Level::info;
  if (text == "warn") return Level::warn;
  if (text == "error") return Level::error;
  return std::nullopt;
}

class StderrSink final : public Sink {
 public:
  void write(const Record& r) override {
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {:>5} {}: {}",
                                   std::chrono::floor<std::chrono::seconds>(r.time), level_name(r.level),
                                   r.target, r.message);
    for (const auto& [name, value] : r.fields) {
      line += ' ';
      line += name;
      line += '=';
      line += value;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

struct Logger {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", Level::info}};
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  CaptureHook hook;
  Level most_verbose = Level::info;
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: usable during static destruction
  return *instance;
}

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  std::optional<Level> base;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      base = *lvl;
    } else {
      auto lvl = parse_level(item.substr(eq + 1));
      if (!lvl || eq == 0) return std::nullopt;
      out.push_back({std::string(item.substr(0, eq)), *lvl});
    }
  }
  // Longest prefix first, so the most specific directive wins.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  out.push_back({"", base.value_or(Level::info)});
  return out;
}

void apply(Logger& l, std::vector<Directive> directives) {
  Level most = Level::error;
  for (const auto& d : directives) most = std::min(most, d.level);
  l.directives = std::move(directives);
  l.most_verbose = most;
}

std::once_flag env_once;

Logger& configured() {
  Logger& l = logger();
  std::call_once(env_once, [&] {
    if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr && *env != '\0') {
      if (auto d = parse_directives(env)) {
        std::unique_lock lock(l.mutex);
        apply(l, std::move(*d));
      }
    }
  });
  return l;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string FieldValue::render() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value_);
}

void set_sink(std::shared_ptr<Sink> sink) {
  Logger& l = configured();
  std::unique_lock lock(l.mutex);
  l.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

void set_capture_hook(CaptureHook hook) {
  Logger& l = configured();
  std::unique_lock lock(l.mutex);
  l.hook = std::move(hook);
}

bool set_filter(std::string_view directives) {
  Logger& l = configured();
  auto parsed = parse_directives(directives);
  std::unique_lock lock(l.mutex);
  if (!parsed) {
    apply(l, {{"", Level::info}});
    return false;
  }
  apply(l, std::move(*parsed));
  return true;
}

bool enabled(Level level, std::string_view target) {
  Logger& l = configured();
  std::shared_lock lock(l.mutex);
  if (level < l.most_verbose) return false;
  for (const auto& d : l.directives) {
    if (d.prefix.empty() || target.starts_with(d.prefix)) return level >= d.level;
  }
  return level >= Level::info;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(target), std::string(message), {}};
  record.fields.reserve(fields.size());
  for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value.render());
  Logger& l = logger();
  std::shared_ptr<Sink> sink;
  CaptureHook hook;
  {
    std::shared_lock lock(l.mutex);
    sink = l.sink;
    hook = l.hook;
  }
  if (sink) sink->write(record);
  if (hook) hook(record);
}

}  // namespace quorva::diagnostics::log
