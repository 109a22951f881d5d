/*
 * Carries out one HTTP exchange on a libcurl handle and turns its outcome into a head, a body
 * stream and a classified error. setup checks the URL and configures the handle, then perform runs
 * it in one blocking call, or perform_polling runs it in rounds with a cancel check between them.
 * Meanwhile libcurl calls the static callbacks, which share one State: on_header builds the head,
 * on_body passes bytes on under the cap, and on_progress watches for a stop or a stall. A callback
 * that ends the transfer leaves a flag, from which finish picks the error.
 */
#include "runtime/http/transfer.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "runtime/http/share.hpp"
#include "runtime/http/trust.hpp"
#include "runtime/http/url.hpp"

namespace quorva::runtime::http::detail {
namespace {

// Headers kept of one answer; more are read past.
constexpr std::size_t kMaxHeaderFields = 256;

// Threads may race to the first call: one runs the initialisation and the others wait for its
// result. A failure is remembered, not retried.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded, so prefix must be given in lower case: "HTTP/1.1" matches "http/".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

// Line ends are cut only at the back, so the "\r\n" that closes a head becomes empty, which is how
// on_header recognises it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Takes the three digits after the first space: "HTTP/1.1 404 Not Found" leaves "404 Not Found",
// and code goes 4, 40, 404. Anything else gives 0, which on_header takes as unknown.
long parse_status(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto rest = trim(status_line.substr(space + 1));
  if (rest.size() < 3) return 0;
  long code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    code = code * 10 + (rest[i] - '0');
  }
  return code;
}

// The address is turned into text so that the url helpers decide what counts as loopback. Families
// other than IPv4 and IPv6 do not count.
bool is_loopback(const sockaddr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr && url::is_loopback_address(text);
  }
  if (addr.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr && url::is_loopback_address(text);
  }
  return false;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool curl_global_ready() { return global_init(); }

// libcurl holds this object's address as the user pointer of its callbacks, so it must stay in
// place while the handle is in use; Transfer keeps it on the heap.
struct Transfer::State {
  Options options;
  Hooks hooks;
  std::stop_token stop;

  // Declared after options and so destroyed before it: the handle is cleaned up while
  // options.share is still held.
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::string range;
  std::string ca_file;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool follow = false;
  bool plain = false;
  std::optional<std::uint64_t> cap;

  Head pending;  // the answer being read, until its blank line
  // The fields of the redirects followed so far, handed to the final head.
  std::vector<std::pair<std::string, std::string>> redirect_fields;
  // Empty until the final head is complete. on_body drops bytes while it is empty, and on_header
  // ignores lines once it is set.
  std::optional<Head> head;
  std::uint64_t body_bytes = 0;

  // Why a transfer was cut short. libcurl reports only a general write, abort or connect failure
  // for these, so finish needs the flags to tell them apart.
  bool too_large = false;
  bool ended_by_hook = false;
  bool foreign_peer = false;
  bool abandoned = false;
  bool stalled = false;

  // Bytes either way, and when the count last moved; a hook's own wait does not count as a stall.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  void active() { last_activity = std::chrono::steady_clock::now(); }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
  static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

  // With follow on, a 302 that has a Location is passed over, while a 302 without one, or a 304,
  // is the answer. With follow off, each 3xx is the answer.
  bool final_head() {
    const long s = pending.status;
    if (s >= 100 && s <= 199) return false;
    // A redirect libcurl is about to follow: its head and body are not the answer.
    if (follow && s >= 300 && s <= 399 && s != 304 && pending.header("location")) return false;
    return true;
  }

  std::expected<void, Error> setup(const Call& call);
  std::expected<void, Error> finish(CURLcode rc);
};

// libcurl calls this for one header line at a time, status line and closing blank line included.
// Returning anything but len makes it fail the transfer.
std::size_t Transfer::State::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<State*>(user);
  const std::size_t len = size * n;
  if (st.head) return len;  // trailers of a chunked body
  const std::string_view line(data, len);
  // A status line opens a new head, so whatever was pending from an earlier one is dropped.
  if (starts_with_ci(line, "http/")) {
    st.pending = Head{};
    st.pending.status = parse_status(line);
    st.active();
    return len;
  }
  const std::string_view field = trim(line);
  if (!field.empty()) {
    const auto colon = field.find(':');
    // A line without a colon, or one past the field limit, is skipped without failing the
    // transfer.
    if (colon != std::string_view::npos && st.pending.headers.size() < kMaxHeaderFields) {
      std::string name(trim(field.substr(0, colon)));
      // Names are stored in lower case, so the lookup of "location" in final_head works however
      // the server spelled it.
      for (auto& c : name) c = lower(c);
      st.pending.headers.emplace_back(std::move(name), std::string(trim(field.substr(colon + 1))));
    }
    return len;
  }
  // The status line could not be parsed, so libcurl's own reading of the code is used.
  if (st.pending.status == 0) {
    long code = 0;
    curl_easy_getinfo(st.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    st.pending.status = code;
  }
  // Fields of a followed redirect are kept for the final head, those of a 1xx answer are not. The
  // limit covers all redirects together: after one with 200 fields, a second with 100 adds only
  // 56.
  if (!st.final_head()) {
    if (st.pending.status >= 300)
      for (auto& field : st.pending.headers)
        if (st.redirect_fields.size() < kMaxHeaderFields) st.redirect_fields.push_back(std::move(field));
    st.pending = Head{};
    return len;
  }
  if (char* effective = nullptr;
      curl_easy_getinfo(st.easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    st.pending.url = effective;
  // Stored before the hook runs, so Transfer::head() and the status in finish are there even when
  // on_head ends the transfer.
  st.head = std::move(st.pending);
  st.pending = Head{};
  st.head->redirect_headers = std::move(st.redirect_fields);
  if (st.hooks.on_head && !st.hooks.on_head(*st.head)) {
    st.ended_by_hook = true;
    return 0;
  }
  // Restarts the stall clock after the hook, however long it took.
  st.active();
  return len;
}

std::size_t Transfer::State::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<State*>(user);
  const std::size_t len = size * n;
  if (!st.head) return len;  // the body of an interim answer or a followed redirect
  if (st.ended_by_hook) return 0;
  // body_bytes never exceeds the cap, so the subtraction cannot wrap, whereas adding len to the
  // count could. With a cap of 10 and 8 bytes taken, a piece of 3 is more than the 2 left and is
  // refused whole.
  if (st.cap && len > *st.cap - st.body_bytes) {
    st.too_large = true;
    return 0;
  }
  if (st.hooks.on_body && !st.hooks.on_body(std::string_view(data, len))) {
    st.ended_by_hook = true;
    return 0;
  }
  // Counted only once the hook has accepted the piece; without a hook, bytes are counted and
  // dropped.
  st.body_bytes += len;
  st.active();
  return len;
}

// libcurl calls this also while no data moves, which is what lets a stop request or a stall end a
// silent transfer. A nonzero return makes it fail with CURLE_ABORTED_BY_CALLBACK.
int Transfer::State::on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& st = *static_cast<State*>(user);
  if (st.stop.stop_requested()) return 1;
  if (dlnow != st.seen_down || ulnow != st.seen_up) {
    st.seen_down = dlnow;
    st.seen_up = ulnow;
    st.active();
  }
  // A stall time-out of zero turns the check off.
  if (st.options.stall_timeout.count() > 0 &&
      std::chrono::steady_clock::now() - st.last_activity > st.options.stall_timeout) {
    st.stalled = true;
    return 1;
  }
  // Before the final head, the counts may belong to a redirect's body, so they are not reported.
  // libcurl gives 0 for an unknown length, which becomes an empty total.
  if (st.head && st.hooks.on_progress) {
    std::optional<std::uint64_t> total;
    if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
    st.hooks.on_progress(dlnow > 0 ? static_cast<std::uint64_t>(dlnow) : 0, total);
  }
  return 0;
}

// Every socket is opened here: close-on-exec, so a child started meanwhile inherits none, and under the
// loopback switch refused before any packet leaves when the address is not a loopback one.
curl_socket_t Transfer::State::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& st = *static_cast<State*>(user);
  // A refused address counts as a failed connect, after which libcurl may try the host's next one.
  // The flag lets finish name the reason if none works.
  if (st.options.allow_loopback_http && !is_loopback(address->addr)) {
    st.foreign_peer = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The URL rules come first, so a refused call never gets a handle. call.post_body must outlive the
// transfer.
std::expected<void, Error> Transfer::State::setup(const Call& call) {
  using Kind = Error::Kind;
  if (!global_init()) return std::unexpected(Error{Kind::setup, 0, 0, "libcurl did not start"});

  const auto parts = url::split(call.url);
  if (!parts) return std::unexpected(Error{Kind::setup, 0, 0, "not a URL"});
  const bool plain = parts->scheme == "http";
  if (parts->scheme != "https" && !plain)
    return std::unexpected(Error{Kind::refused, 0, 0, "scheme not allowed: " + parts->scheme});
  if (plain && !options.allow_loopback_http)
    return std::unexpected(Error{Kind::refused, 0, 0, "plain http is not allowed"});
  // This judges the host as written; on_open_socket judges the address it resolves to, and also
  // covers hosts reached by redirect.
  if (plain && !url::is_loopback_host(parts->host))
    return std::unexpected(Error{Kind::refused, 0, 0, "plain http only to a loopback address"});

  easy.reset(curl_easy_init());
  if (!easy) return std::unexpected(Error{Kind::setup, 0, 0, "could not create an HTTP client"});
  CURL* c = easy.get();

  // "Expect:" keeps a large POST from waiting for "100 Continue" first.
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) {
    // A failed append returns null and leaves the old list intact, so list keeps its value until
    // the result is checked and can still be freed.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(Error{Kind::setup, 0, 0, "out of memory"});
    }
    list = next;
  }
  if (call.post_body) {
    curl_slist* next = curl_slist_append(list, "Expect:");
    if (next == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(Error{Kind::setup, 0, 0, "out of memory"});
    }
    list = next;
  }
  header_list.reset(list);

  follow = options.follow_redirects;
  this->plain = plain;
  cap = call.body_cap;
  // Starting from https, nothing but https; plain http (loopback only) may step up to https.
  const char* protocols = plain ? "http,https" : "https";
  const char* redirect_protocols = plain ? "http,https" : "https";

  CURLcode set = CURLE_OK;
  // After the first failure the remaining options are skipped and its code is kept, so one check
  // at the end covers them all.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  // The view need not end in a null, hence the temporary string; libcurl copies it during the
  // call.
  opt(CURLOPT_URL, std::string(call.url).c_str());
  opt(CURLOPT_PROTOCOLS_STR, protocols);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  opt(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps credentials from being sent on to another host after a redirect.
  opt(CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (!options.environment_proxy) {
    opt(CURLOPT_PROXY, "");
    // The asterisk matches each host, so proxy variables in the environment have no effect.
    opt(CURLOPT_NOPROXY, "*");
  }
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host. The peer check alone would accept a
  // valid certificate issued for another host.
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which act on the whole process and do not suit
  // transfers on several threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (!options.user_agent.empty()) opt(CURLOPT_USERAGENT, options.user_agent.c_str());
  // The caller's file wins, then the one found by default_ca_file; with neither, libcurl keeps its
  // built-in setting.
  if (options.ca_file) {
    opt(CURLOPT_CAINFO, options.ca_file->c_str());
  } else if (auto pem = default_ca_file()) {
    ca_file = pem->string();
    opt(CURLOPT_CAINFO, ca_file.c_str());
  }
  if (call.http1) opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (header_list) opt(CURLOPT_HTTPHEADER, header_list.get());
  if (call.post_body) {
    opt(CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body. The size is set separately, so the
    // body may contain null bytes.
    opt(CURLOPT_POSTFIELDS, call.post_body->data());
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.post_body->size()));
  } else if (call.head_only) {
    opt(CURLOPT_NOBODY, 1L);
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  // A transfer below this rate for this long ends with CURLE_OPERATION_TIMEDOUT, which finish
  // reports as a timeout.
  if (options.low_speed_time.count() > 0) {
    opt(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes_per_second));
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  if (options.receive_buffer_bytes)
    opt(CURLOPT_BUFFERSIZE, static_cast<long>(*options.receive_buffer_bytes));
  if (options.share) {
    opt(CURLOPT_SHARE, static_cast<CURLSH*>(options.share->native()));
    opt(CURLOPT_MAXAGE_CONN, static_cast<long>(options.share->limits().max_idle_age.count()));
    opt(CURLOPT_MAXCONNECTS, static_cast<long>(options.share->limits().max_idle_connections));
  }
  // A start of 100 gives "100-", from byte 100 to the end.
  if (call.range_from) {
    range = std::to_string(*call.range_from) + "-";
    opt(CURLOPT_RANGE, range.c_str());
  }
  // Lets libcurl refuse early when the announced length is over the cap. on_body still enforces it
  // where this cannot: a length not announced, a cap too large for curl_off_t, or a cap of 0,
  // which libcurl reads as no limit.
  if (cap && *cap <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));
  opt(CURLOPT_HEADERFUNCTION, &State::on_header);
  opt(CURLOPT_HEADERDATA, this);
  opt(CURLOPT_WRITEFUNCTION, &State::on_body);
  opt(CURLOPT_WRITEDATA, this);
  // Progress calls are off by default; without them on_progress would not run, and perform would
  // notice neither a stop request nor a stall.
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &State::on_progress);
  opt(CURLOPT_XFERINFODATA, this);
  opt(CURLOPT_OPENSOCKETFUNCTION, &State::on_open_socket);
  opt(CURLOPT_OPENSOCKETDATA, this);
  if (set != CURLE_OK) return std::unexpected(Error{Kind::setup, 0, set, curl_easy_strerror(set)});
  return {};
}

// The order matters: the flags are read before rc, because a stop by a callback would otherwise
// pass for a transport failure.
std::expected<void, Error> Transfer::State::finish(CURLcode rc) {
  using Kind = Error::Kind;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (head) status = head->status;
  if (too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Error{Kind::too_large, status, rc, "the body passed its cap"});
  if (ended_by_hook) return std::unexpected(Error{Kind::sink, status, rc, "ended by the receiver"});
  if (stalled && rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(Error{Kind::timeout, status, rc, "no data moved for the stall time-out"});
  if (abandoned || (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()))
    return std::unexpected(Error{Kind::cancelled, status, rc, "cancelled"});
  // Success without a final head, such as a connection that brought only interim answers, is still
  // an error.
  if (rc == CURLE_OK) {
    if (!head) return std::unexpected(Error{Kind::transport, status, rc, "no answer"});
    return {};
  }
  // Checked only after success is ruled out, since one refused address does no harm if another of
  // the host's addresses connected.
  if (foreign_peer) {
    Error error{Kind::refused, status, rc, "connection to a non-loopback address refused"};
    error.connecting = true;
    return std::unexpected(std::move(error));
  }
  // libcurl does not fill the buffer for each failure, so the general text for the code is the
  // fallback.
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  Kind kind = Kind::transport;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = Kind::connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = Kind::timeout; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: kind = Kind::refused; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: kind = Kind::tls; break;
    default: break;
  }
  // Connected means the TCP connect, and for https the handshake too, had finished.
  curl_off_t connected_at = 0;
  curl_off_t secured_at = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected_at);
  curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &secured_at);
  // connecting marks failures before the connection was ready. With no head, a connect time of
  // 5000 and a handshake time of 0, it is true for https but false for plain http, which has no
  // handshake.
  Error error{kind, status, rc, detail};
  error.connecting =
      kind == Kind::connect || kind == Kind::tls || (!head && (connected_at == 0 || (!plain && secured_at == 0)));
  return std::unexpected(std::move(error));
}

// setup does not clear the head, the byte count or the flags, so a Transfer serves one call.
Transfer::Transfer(const Options& options, Hooks hooks, std::stop_token stop) : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->hooks = std::move(hooks);
  state_->stop = std::move(stop);
}

Transfer::~Transfer() = default;

const std::optional<Head>& Transfer::head() const { return state_->head; }

std::uint64_t Transfer::body_bytes() const { return state_->body_bytes; }

std::expected<void, Error> Transfer::perform(const Call& call) {
  // finish reads the handle, which may not exist after a failed setup, so that error is returned
  // directly.
  if (auto ok = state_->setup(call); !ok) return ok;
  return state_->finish(curl_easy_perform(state_->easy.get()));
}

// Uses the multi interface with a single handle, because it returns between rounds and so leaves
// room to ask abandoned.
std::expected<void, Error> Transfer::perform_polling(const Call& call, const std::function<bool()>& abandoned,
                                                     std::chrono::milliseconds poll) {
  if (auto ok = state_->setup(call); !ok) return ok;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return std::unexpected(Error{Error::Kind::setup, 0, 0, "could not create an HTTP client"});
  CURL* e = state_->easy.get();
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return std::unexpected(Error{Error::Kind::setup, 0, CURLE_FAILED_INIT, "could not start the transfer"});

  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // A failure of the multi handle carries no code for the transfer; this one ends up as a
      // transport error in finish.
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The transfer's result comes only in its DONE message, since the multi call itself reports
      // success even when the transfer failed.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (call.acknowledge_reads) {
      // The kernel re-enters delayed acknowledgement on its own, so this is armed again after every round.
      curl_socket_t fd = CURL_SOCKET_BAD;
      // There may be no socket yet, for instance while the name is being resolved.
      if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
    }
    // Asked also while the server is silent (a long prompt being read, say), not only when bytes arrive.
    if (abandoned() || state_->stop.stop_requested()) {
      // libcurl did not produce this abort itself, so the flag tells finish to report it as
      // cancelled.
      state_->abandoned = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Sleeps until the socket has something to do or poll runs out. With poll at 100 ms, a silent
    // server delays the next check by about that long.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }
  // The easy handle leaves the multi handle before the latter is cleaned up on return, and stays
  // alive because finish still queries it.
  curl_multi_remove_handle(multi.get(), e);
  return state_->finish(result);
}

}  // namespace quorva::runtime::http::detail
