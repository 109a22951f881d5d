#include "ipc/commands/diagnostics.hpp"

#include "config/paths.hpp"
#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "runtime/blocking.hpp"

namespace quorva::ipc::commands::diagnostics {
namespace {
namespace asio = boost::asio;
namespace utf8 = quorva::diagnostics::text;

constexpr std::size_t kMaxUrlBytes = 2048;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : utf8::lossy(path.native())) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<void, IpcError> open_path(const ShellActions& shell, const std::filesystem::path& path) {
  if (!shell.launch_uri) return std::unexpected(IpcError::Kind::io_error);
  if (!shell.launch_uri(file_uri(path))) return std::unexpected(IpcError::Kind::io_error);
  return {};
}

std::expected<void, IpcError> open_external(const ShellActions& shell, std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected(IpcError::Kind::invalid_input);
  if (auto ok = check_text(url, kMaxUrlBytes); !ok) return std::unexpected(ok.error());
  if (!shell.open_url || !shell.open_url(url)) return std::unexpected(IpcError::Kind::io_error);
  return {};
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  list.task(83, "open_data_folder", [shell = services.shell](std::shared_ptr<runtime::AppHandle>) -> asio::awaitable<Outcome> {
    auto opened = co_await runtime::blocking([&] { return open_path(shell, config::app_data_dir()); });
    if (!opened) co_return std::unexpected(opened.error());
    co_return "null";
  }, app);
  list.task(84, "open_logs_folder", [shell = services.shell](std::shared_ptr<runtime::AppHandle>) -> asio::awaitable<Outcome> {
    auto opened = co_await runtime::blocking([&] { return open_path(shell, config::logs_dir()); });
    if (!opened) co_return std::unexpected(opened.error());
    co_return "null";
  }, app);
  list.task(85, "open_external",
            [shell = services.shell](std::shared_ptr<runtime::AppHandle>, std::string url) -> asio::awaitable<Outcome> {
              auto opened = co_await runtime::blocking([&] { return open_external(shell, url); });
              if (!opened) co_return std::unexpected(opened.error());
              co_return "null";
            },
            app, text("url"));
  list.unbuilt(82, "disk_space");
  list.unbuilt(87, "preflight_report");
  list.unbuilt(88, "get_redacted_diagnostics");
  list.unbuilt(89, "get_full_diagnostics", state, opt_text("theme"), opt_text("locale"));
}

}  // namespace quorva::ipc::commands::diagnostics
