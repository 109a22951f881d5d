#include "network/lan.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::lan {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::lan";
constexpr std::string_view kServiceTypeFull = "_quorva-bridge._tcp.local.";

// The name actually published, readable from any thread.
struct NameCell {
  mutable std::mutex mutex;
  std::string name;

  void set(std::string value) {
    std::lock_guard lock(mutex);
    name = std::move(value);
  }
  std::string get() const {
    std::lock_guard lock(mutex);
    return name;
  }
};

// One registration: Avahi's poll thread, client and entry group. Callbacks run on the poll thread with
// the poll's lock held; start and teardown touch the Avahi objects only before that thread starts or after
// it stopped, so the poll lock is never needed from outside.
struct Advert {
  std::string name;
  std::uint16_t port = 0;
  std::string noise_txt;
  int max_collisions = 0;
  int collisions = 0;
  std::shared_ptr<NameCell> published;

  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* reconnect = nullptr;

  // What start() waits for. Once established, later losses (daemon restart, a late collision) are
  // repaired on the poll thread instead of being reported.
  enum class Phase { pending, established, failed };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::pending;
  std::string error;

  Advert() = default;
  Advert(const Advert&) = delete;
  Advert& operator=(const Advert&) = delete;

  ~Advert() {
    if (poll) avahi_threaded_poll_stop(poll);
    // Freeing the group withdraws the record; the daemon sends the goodbye packets.
    if (group) avahi_entry_group_free(group);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }

  bool established() {
    std::lock_guard lock(mutex);
    return phase == Phase::established;
  }
};

void fail(Advert& a, std::string text) {
  {
    std::lock_guard lock(a.mutex);
    if (a.phase == Advert::Phase::pending) {
      a.phase = Advert::Phase::failed;
      a.error = std::move(text);
      a.changed.notify_all();
      return;
    }
  }
  log::warn(kTarget, "mDNS advertisement lost", {{"error", text}, {"instance", a.name}});
}

// Picks Avahi's alternative name after a collision and empties the group; false when there were too many.
bool rename_after_collision(Advert& a) {
  if (++a.collisions > a.max_collisions) {
    fail(a, "service name collision: " + a.name);
    return false;
  }
  char* next = avahi_alternative_service_name(a.name.c_str());
  if (!next) {
    fail(a, avahi_strerror(AVAHI_ERR_NO_MEMORY));
    return false;
  }
  log::info(kTarget, "mDNS service name collision", {{"instance", a.name}, {"renamed", next}});
  a.name = next;
  avahi_free(next);
  if (a.group) avahi_entry_group_reset(a.group);
  return true;
}

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);

void add_service(Advert& a, AvahiClient* c) {
  if (!a.group) {
    a.group = avahi_entry_group_new(c, group_changed, &a);
    if (!a.group) {
      fail(a, avahi_strerror(avahi_client_errno(c)));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(a.group)) return;
  for (;;) {
    // Host NULL: Avahi publishes its own host name and follows the host's addresses.
    int r = avahi_entry_group_add_service(a.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          a.name.c_str(), kServiceType, "local", nullptr, a.port, "v=1",
                                          a.noise_txt.c_str(), static_cast<const char*>(nullptr));
    if (r == AVAHI_ERR_COLLISION) {
      if (!rename_after_collision(a)) return;
      continue;
    }
    if (r < 0) {
      fail(a, avahi_strerror(r));
      return;
    }
    break;
  }
  if (int r = avahi_entry_group_commit(a.group); r < 0) fail(a, avahi_strerror(r));
}

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
  auto& a = *static_cast<Advert*>(userdata);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      a.collisions = 0;
      a.published->set(a.name);
      std::lock_guard lock(a.mutex);
      if (a.phase == Advert::Phase::pending) {
        a.phase = Advert::Phase::established;
        a.changed.notify_all();
      } else {
        log::info(kTarget, "mDNS service restored", {{"instance", a.name}});
      }
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      if (rename_after_collision(a)) add_service(a, avahi_entry_group_get_client(g));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      fail(a, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void client_changed(AvahiClient* c, AvahiClientState state, void* userdata) {
  auto& a = *static_cast<Advert*>(userdata);
  // The first call comes from inside avahi_client_new, before its result is stored.
  a.client = c;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      add_service(a, c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is renaming its host; our records come back once it runs again.
      if (a.group) avahi_entry_group_reset(a.group);
      break;
    case AVAHI_CLIENT_FAILURE: {
      int error = avahi_client_errno(c);
      if (error == AVAHI_ERR_DISCONNECTED && a.established() && a.reconnect) {
        // The daemon restarted: the record is gone with it. A client cannot be freed from its own
        // callback, so reconnect from a timer on the same poll.
        log::warn(kTarget, "mDNS daemon disconnected", {{"instance", a.name}});
        timeval now{};
        gettimeofday(&now, nullptr);
        a.api->timeout_update(a.reconnect, &now);
      } else {
        fail(a, avahi_strerror(error));
      }
      break;
    }
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

void reconnect(AvahiTimeout* t, void* userdata) {
  auto& a = *static_cast<Advert*>(userdata);
  a.api->timeout_update(t, nullptr);
  if (a.group) avahi_entry_group_free(a.group);
  a.group = nullptr;
  if (a.client) avahi_client_free(a.client);
  a.client = nullptr;
  a.published->set("");
  int error = 0;
  // Here the daemon may be down for a while: wait for it instead of failing.
  if (!avahi_client_new(a.api, AVAHI_CLIENT_NO_FAIL, client_changed, &a, &error)) {
    a.client = nullptr;
    a.group = nullptr;
    log::warn(kTarget, "mDNS reconnect failed", {{"error", avahi_strerror(error)}});
  }
}

std::expected<std::unique_ptr<Advert>, LanError> register_advert(const std::string& name, std::uint16_t port,
                                                                 const std::string& noise_key,
                                                                 const LanAdapter::Options& options,
                                                                 std::shared_ptr<NameCell> published) {
  auto a = std::make_unique<Advert>();
  a->name = name;
  a->port = port;
  a->noise_txt = "noise=" + noise_key;
  a->max_collisions = options.max_collisions;
  a->published = std::move(published);

  a->poll = avahi_threaded_poll_new();
  if (!a->poll) return std::unexpected(LanError{LanError::Kind::failed, avahi_strerror(AVAHI_ERR_NO_MEMORY)});
  a->api = avahi_threaded_poll_get(a->poll);
  a->reconnect = a->api->timeout_new(a->api, nullptr, reconnect, a.get());

  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here at once, which is what the caller needs.
  if (!avahi_client_new(a->api, AvahiClientFlags(0), client_changed, a.get(), &error)) {
    a->client = nullptr;
    a->group = nullptr;
    return std::unexpected(LanError{LanError::Kind::unavailable, avahi_strerror(error)});
  }
  if (avahi_threaded_poll_start(a->poll) < 0)
    return std::unexpected(LanError{LanError::Kind::failed, "cannot start the mDNS poll thread"});

  std::unique_lock lock(a->mutex);
  if (!a->changed.wait_for(lock, options.register_timeout, [&] { return a->phase != Advert::Phase::pending; })) {
    a->phase = Advert::Phase::failed;
    a->error = "timed out waiting for the mDNS registration";
  }
  if (a->phase == Advert::Phase::failed) {
    LanError e{LanError::Kind::failed, a->error};
    lock.unlock();
    a.reset();  // stops the poll thread before anything is freed
    return std::unexpected(std::move(e));
  }
  return a;
}

}  // namespace

struct LanAdapter::State {
  runtime::AsyncMutex<std::unique_ptr<Advert>> daemon;
  std::shared_ptr<NameCell> published = std::make_shared<NameCell>();
};

LanAdapter::LanAdapter(std::string instance_name, std::uint16_t port)
    : LanAdapter(std::move(instance_name), port, Options{}) {}

LanAdapter::LanAdapter(std::string instance_name, std::uint16_t port, Options options)
    : instance_name_(std::move(instance_name)),
      port_(port),
      options_(options),
      state_(std::make_shared<State>()) {}

LanAdapter::~LanAdapter() = default;

const std::string& LanAdapter::instance_name() const { return instance_name_; }

std::string LanAdapter::registered_name() const { return state_->published->get(); }

boost::asio::awaitable<std::expected<void, LanError>> LanAdapter::start(std::string noise_public_key_b64) {
  auto state = state_;
  auto daemon = co_await state->daemon.lock();
  if (*daemon) {
    co_await runtime::blocking([&] { daemon->reset(); });
    state->published->set("");
    log::info(kTarget, "mDNS service unregistered");
  }
  auto registered = co_await runtime::blocking(
      [&] { return register_advert(instance_name_, port_, noise_public_key_b64, options_, state->published); });
  if (!registered) {
    state->published->set("");
    co_return std::unexpected(std::move(registered.error()));
  }
  log::info(kTarget, "mDNS service registered",
            {{"service", kServiceTypeFull}, {"port", port_}, {"instance", state->published->get()}});
  *daemon = std::move(*registered);
  co_return std::expected<void, LanError>{};
}

boost::asio::awaitable<void> LanAdapter::stop() {
  auto state = state_;
  auto daemon = co_await state->daemon.lock();
  if (!*daemon) co_return;
  // Held through the teardown, so a start that follows cannot collide with the record still going away.
  co_await runtime::blocking([&] { daemon->reset(); });
  state->published->set("");
  log::info(kTarget, "mDNS service unregistered");
}

}  // namespace quorva::network::lan
