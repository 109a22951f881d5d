/*
 * Builds a libcurl share handle together with its locks and wraps both in a ConnectionShare.
 * create returns null if a step fails, and whatever was built by then is released with impl.
 * Transfers take the raw handle through native(), and libcurl calls lock and unlock around its use
 * of the shared data.
 */
#include "runtime/http/share.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace quorva::runtime::http {

namespace detail {
bool curl_global_ready();
}

struct ConnectionShare::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, so a DNS lookup does not wait for the connection pool.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access mode is ignored: readers and writers alike take the mutex exclusively, so unlock
  // needs no record of it.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Impl() {
    // This runs before the mutexes are destroyed, which matters because libcurl takes them during
    // cleanup.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

std::shared_ptr<ConnectionShare> ConnectionShare::create(Limits limits) {
  if (!detail::curl_global_ready()) return nullptr;
  // libcurl keeps this address as the callbacks' user pointer; moving the unique_ptr later leaves
  // it unchanged.
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (impl->share == nullptr) return nullptr;
  CURLSH* s = impl->share;
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(s, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &Impl::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  set(CURLSHOPT_USERDATA, static_cast<void*>(impl.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return nullptr;
  return std::shared_ptr<ConnectionShare>(new ConnectionShare(limits, std::move(impl)));
}

ConnectionShare::ConnectionShare(Limits limits, std::unique_ptr<Impl> impl)
    : limits_(limits), impl_(std::move(impl)) {}

ConnectionShare::~ConnectionShare() = default;

void* ConnectionShare::native() const { return impl_->share; }

}  // namespace quorva::runtime::http
