/*
 * Answers the Discover page's hub commands as JSON. Each command first reads the hub switch from
 * the settings, then checks what it was given, calls the hub client with the endpoints captured at
 * registration, and turns the result into JSON or an IpcError through the shared helpers. Avatars
 * take a longer path through a cache in the application state, which is locked once to look and
 * once more to store. Nothing else is kept between calls.
 */
#include "ipc/commands/models/hf_search.hpp"

#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "llm/hf.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models::hf_search {
namespace {
namespace asio = boost::asio;
namespace hf = llm::hf;

// The log target is a fixed string that does not follow the C++ namespace.
constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::models::hf_search";
constexpr std::size_t kMaxSlugBytes = 96;
constexpr std::string_view kAvatarKeyPrefix = "avatar:";
// Entries without this prefix were written by an older form of the cache and are fetched again.
constexpr std::string_view kAvatarValuePrefix = "v2:";

// Read anew for each command, so a changed switch counts from the next call. The settings value is
// a local of this coroutine and is gone before a hub request starts.
asio::awaitable<bool> hub_enabled(state::AppState& s) {
  auto settings = co_await s.settings->read();
  co_return settings->hf_api_enabled;
}

// The kinds stay the hub's two; why the hub gave nothing usable rides beside them for the page's sentence.
IpcError hub_error(const hf::HfFailure& failure) {
  // InvalidInput is the caller's mistake and carries no cause; every other code becomes
  // backend_unreachable with the cause attached.
  if (failure.code == hf::HfError::InvalidInput) return IpcError::Kind::invalid_input;
  return IpcError(IpcError::Kind::backend_unreachable).with_cause(failure.cause);
}

// T needs a write(Writer&) that writes one complete JSON value. An empty result is a success and
// gives [].
template <class T>
Outcome list_json(const std::expected<std::vector<T>, hf::HfFailure>& items) {
  if (!items) return std::unexpected(hub_error(items.error()));
  storage::json::Writer w;
  w.begin_array();
  for (const auto& item : *items) item.write(w);
  w.end_array();
  return w.take();
}

std::string avatar_json(std::string_view data_uri) {
  storage::json::Writer w;
  w.begin_object().key("data_uri").string(data_uri).end_object();
  return w.take();
}

// The order matters: the switch is read before the cache, so a stored avatar is not served while
// the hub is off, and the slug is trimmed before it becomes the key, so " acme " and "acme" share
// the entry "avatar:acme".
asio::awaitable<Outcome> org_avatar(state::AppState& s, const llm::Endpoints& endpoints, std::string slug) {
  if (!co_await hub_enabled(s)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto trimmed = check_text(slug, kMaxSlugBytes, /*trim=*/true);
  if (!trimmed) co_return std::unexpected(trimmed.error());
  const std::string owner(*trimmed);
  const std::string key = std::string(kAvatarKeyPrefix) + owner;
  {
    // The lock lives in this block alone, so other avatar requests are not held up by the fetch
    // below. Two requests for one uncached owner may therefore both fetch, and the later store
    // wins.
    auto cache = co_await s.hf_avatar_cache->lock();
    if (auto it = cache->find(key); it != cache->end() && it->second.starts_with(kAvatarValuePrefix))
      co_return avatar_json(std::string_view(it->second).substr(kAvatarValuePrefix.size()));
  }
  auto fetched = co_await hf::org_avatar(owner, endpoints);
  // A failure stores nothing, so the next request for this owner asks the hub again.
  if (!fetched) co_return std::unexpected(hub_error(fetched.error()));
  {
    // Assignment through the key also replaces an entry without the "v2:" prefix, which the lookup
    // above passed over.
    auto cache = co_await s.hf_avatar_cache->lock();
    (*cache)[key] = std::string(kAvatarValuePrefix) + *fetched;
  }
  log::debug(kTarget, "hf org avatar cached", {{"slug_len", owner.size()}});
  co_return avatar_json(*fetched);
}

}  // namespace

// The argument descriptors after the handler stand in the order of its parameters after the state.
// Each handler keeps its own copy of the endpoints, but a lambda coroutine reads captures through
// the closure, so the closure has to outlive the running call.
void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const State state;
  const auto endpoints = services.llm_endpoints;

  list.task(57, "hf_search",
            [endpoints](std::shared_ptr<state::AppState> s, std::string query,
                        std::uint32_t limit) -> asio::awaitable<Outcome> {
              if (!co_await hub_enabled(*s)) co_return std::unexpected(IpcError::Kind::invalid_input);
              // This command takes no sort and is fixed to downloads; hf_search_sorted is the same
              // call with the order chosen by the page.
              co_return list_json(co_await hf::search_sorted(std::move(query), limit, hf::HfSort::Downloads, endpoints));
            },
            state, text("query"), u32("limit"));

  list.task(58, "hf_search_sorted",
            [endpoints](std::shared_ptr<state::AppState> s, std::string query, std::uint32_t limit,
                        std::string sort) -> asio::awaitable<Outcome> {
              if (!co_await hub_enabled(*s)) co_return std::unexpected(IpcError::Kind::invalid_input);
              const auto order = hf::sort_from_window(sort);
              // An unknown sort word is refused here, before a request is made.
              if (!order) co_return std::unexpected(IpcError::Kind::invalid_input);
              co_return list_json(co_await hf::search_sorted(std::move(query), limit, *order, endpoints));
            },
            state, text("query"), u32("limit"), text("sort"));

  list.task(59, "hf_trending",
            [endpoints](std::shared_ptr<state::AppState> s, std::uint32_t limit,
                        std::string sort) -> asio::awaitable<Outcome> {
              if (!co_await hub_enabled(*s)) co_return std::unexpected(IpcError::Kind::invalid_input);
              const auto order = hf::sort_from_window(sort);
              // The same sort words are accepted as in hf_search_sorted, since both go through
              // sort_from_window.
              if (!order) co_return std::unexpected(IpcError::Kind::invalid_input);
              co_return list_json(co_await hf::trending(limit, *order, endpoints));
            },
            state, u32("limit"), text("sort"));

  list.task(60, "hf_files",
            [endpoints](std::shared_ptr<state::AppState> s, std::string repo) -> asio::awaitable<Outcome> {
              if (!co_await hub_enabled(*s)) co_return std::unexpected(IpcError::Kind::invalid_input);
              co_return list_json(co_await hf::list_files(std::move(repo), endpoints));
            },
            state, text("repo"));

  list.task(61, "hf_readme",
            [endpoints](std::shared_ptr<state::AppState> s, std::string repo) -> asio::awaitable<Outcome> {
              if (!co_await hub_enabled(*s)) co_return std::unexpected(IpcError::Kind::invalid_input);
              const auto text = co_await hf::readme(std::move(repo), endpoints);
              if (!text) co_return std::unexpected(hub_error(text.error()));
              storage::json::Writer w;
              // A successful result without text is answered as JSON null, which the page can tell
              // from a failed request.
              w.string_or_null(*text);
              co_return w.take();
            },
            state, text("repo"));

  list.task(62, "hf_org_avatar",
            [endpoints](std::shared_ptr<state::AppState> s, std::string slug) -> asio::awaitable<Outcome> {
              // The switch check is inside org_avatar, so it is not repeated here.
              co_return co_await org_avatar(*s, endpoints, std::move(slug));
            },
            state, text("slug"));
}

}  // namespace quorva::ipc::commands::models::hf_search
