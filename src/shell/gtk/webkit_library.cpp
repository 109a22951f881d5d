#include "shell/gtk/webkit_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <expected>
#include <string>

#include "diagnostics/crash.hpp"
#include "diagnostics/log.hpp"

namespace quorva::shell::gtk::webkit_library {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::shell::webkit";
// The soname WebKitGTK 4.1 is installed under.
constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

std::expected<Api, std::string> load() {
  // Every symbol is bound now rather than on each function's first call.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why ? std::string(why) : fmt::format("{} was not found", kLibrary));
  }
  Api api;
  std::string missing;
  // dlsym on the library's handle also finds the functions of the libraries it depends on (JavaScriptCore,
  // libsoup).
#define QUORVA_WEBKIT_LOOKUP(name)                                        \
  api.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (api.name == nullptr) {                                              \
    if (!missing.empty()) missing += ", ";                                \
    missing += #name;                                                     \
  }
  QUORVA_WEBKIT_FUNCTIONS(QUORVA_WEBKIT_LOOKUP)
#undef QUORVA_WEBKIT_LOOKUP
  if (!missing.empty()) return std::unexpected(fmt::format("{} lacks {}", kLibrary, missing));
  return api;  // the library stays loaded for the process's life
}

}  // namespace

const Api& api() {
  static const Api loaded = [] {
    auto result = load();
    if (!result) {
      log::error(kTarget, "the web engine could not be loaded",
                 {{"library", kLibrary}, {"error", result.error()}});
      diagnostics::fatal(fmt::format("WebKitGTK 4.1 ({}) could not be loaded: {}", kLibrary, result.error()));
    }
    return *result;
  }();
  return loaded;
}

}  // namespace quorva::shell::gtk::webkit_library
