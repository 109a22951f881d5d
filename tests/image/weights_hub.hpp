#pragma once
// A loopback model hub for the image downloads: "/{repo}/resolve/main/{path}" answers HEAD and GET with a
// 302 to a second server (the CDN) that serves the bytes; the 302 alone carries "X-Linked-Etag", as the
// real hub does. A file can instead answer 401 or 404 there, or carry a given etag text (or none).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/endpoints.hpp"
#include "image/weight_install.hpp"
#include "llm/endpoints.hpp"

namespace quorva::testing {

class WeightsHub {
 public:
  struct File {
    std::string body;
    // The X-Linked-Etag text; none: no such header.
    std::optional<std::string> etag;
    int status = 302;  // 401 / 404: answered by the hub itself
    bool chunked = false;  // the CDN sends no length
  };

  WeightsHub() {
    hub_.set_keep_alive_max_count(1);
    cdn_.set_keep_alive_max_count(1);
    auto resolve = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      hub_requests_.push_back(req.method + " " + req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        res.set_content(R"({"error":"Entry not found"})", "application/json");
        return;
      }
      if (it->second.status != 302) {
        res.status = it->second.status;
        res.set_content(R"({"error":"Invalid username or password."})", "application/json");
        return;
      }
      res.status = 302;
      res.set_header("Location", cdn_origin() + "/blob" + req.path);
      if (it->second.etag) res.set_header("X-Linked-Etag", *it->second.etag);
      res.set_header("X-Linked-Size", std::to_string(it->second.body.size()));
    };
    hub_.Get(R"(/.*)", resolve);  // HEAD is served by the GET handler, without the body
    cdn_.Get(R"(/blob(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      bool chunked = false;
      {
        std::lock_guard lock(mutex_);
        cdn_requests_.push_back(req.matches[1].str());
        auto it = files_.find(req.matches[1].str());
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second.body;
        chunked = it->second.chunked;
      }
      const auto delay = delay_.load();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (!chunked) return res.set_content(body, "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < body.size()) {
                                           sink.write(body.data() + offset, body.size() - offset);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    hub_port_ = hub_.bind_to_any_port("127.0.0.1");
    cdn_port_ = cdn_.bind_to_any_port("127.0.0.1");
    hub_thread_ = std::thread([this] { hub_.listen_after_bind(); });
    cdn_thread_ = std::thread([this] { cdn_.listen_after_bind(); });
    // A stop() that comes before a loop runs is lost and the join below would wait for ever.
    while (!hub_.is_running() || !cdn_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~WeightsHub() {
    hub_.stop();
    cdn_.stop();
    hub_thread_.join();
    cdn_thread_.join();
  }
  WeightsHub(const WeightsHub&) = delete;
  WeightsHub& operator=(const WeightsHub&) = delete;

  static std::string sha256_hex(const std::string& body) { return crypto::hex::encode(*crypto::Sha256::of(body)); }

  // `url_path`: "/{repo}/resolve/main/{path}".
  void put(const std::string& url_path, File file) {
    std::lock_guard lock(mutex_);
    files_[url_path] = std::move(file);
  }
  // Each CDN answer waits this long first (to hold two installs side by side).
  void set_cdn_delay(std::chrono::milliseconds delay) { delay_ = delay; }

  std::string hub_origin() const { return "http://127.0.0.1:" + std::to_string(hub_port_); }
  std::string cdn_origin() const { return "http://127.0.0.1:" + std::to_string(cdn_port_); }

  image::weight_install::Sources sources() const {
    image::weight_install::Sources s;
    s.hub.hub_web_base = hub_origin();
    s.hub.allow_loopback_http = true;
    s.downloads.allow_loopback_http = true;
    s.downloads.connect_timeout = std::chrono::seconds(5);
    return s;
  }
  llm::Endpoints hub_endpoints() const { return sources().hub; }
  downloads::Endpoints download_endpoints() const { return sources().downloads; }

  std::vector<std::string> hub_requests() const {
    std::lock_guard lock(mutex_);
    return hub_requests_;
  }
  std::vector<std::string> cdn_requests() const {
    std::lock_guard lock(mutex_);
    return cdn_requests_;
  }

 private:
  httplib::Server hub_;
  httplib::Server cdn_;
  int hub_port_ = 0;
  int cdn_port_ = 0;
  std::thread hub_thread_;
  std::thread cdn_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> hub_requests_;
  std::vector<std::string> cdn_requests_;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

}  // namespace quorva::testing
