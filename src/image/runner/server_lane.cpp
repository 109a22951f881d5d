#include "image/runner/server_lane.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/format.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/runner_io.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/stream.hpp"
#include "runtime/set_once.hpp"
#include "storage/json.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace quorva::image::runner::server_lane {
namespace {

constexpr std::string_view kTarget = "image.runner.server";

using Clock = std::chrono::steady_clock;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string server_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

ServerLaneResult fail(ImageBackendError error) {
  return std::unexpected(ServerLaneFailure{std::move(error)});
}

ServerLaneResult unavailable() {
  return std::unexpected(ServerLaneFailure{});
}

// What one txt2img exchange came back with.
struct Exchange {
  std::optional<runtime::http::Head> head;
  std::string body;  // a 2xx answer's body, else the error body
  std::optional<runtime::http::Error> error;
  bool too_large = false;
};

// The reader of the txt2img answer on the transfer's own thread. It keeps the body up to its cap, and ends
// the transfer once the awaiting generation is gone.
class Txt2ImgReader final : public runtime::http::StreamHandler {
 public:
  explicit Txt2ImgReader(std::uint64_t cap) : cap_(cap), done_(std::make_shared<runtime::SetOnce<bool>>()) {}

  void on_head(const runtime::http::Head& head) override { exchange_.head = head; }
  bool on_body(std::string_view bytes) override {
    if (exchange_.body.size() + bytes.size() > cap_) {
      exchange_.too_large = true;
      exchange_.body.clear();
      return false;
    }
    exchange_.body.append(bytes);
    return true;
  }
  bool abandoned() override { return gone_.load(); }
  void on_end(runtime::http::StreamEnd end) override {
    if (end.head) exchange_.head = std::move(end.head);
    if (exchange_.head && !exchange_.head->success()) exchange_.body = std::move(end.error_body);
    exchange_.error = std::move(end.error);
    done_->set(true);
  }

  // Set once the transfer has ended; the exchange is the reader's no more from then on.
  std::shared_ptr<runtime::SetOnce<bool>> done() const { return done_; }
  Exchange take() { return std::move(exchange_); }
  void abandon() { gone_.store(true); }

 private:
  std::uint64_t cap_;
  Exchange exchange_;
  std::atomic<bool> gone_{false};
  std::shared_ptr<runtime::SetOnce<bool>> done_;
};

// Ends the transfer when the generation is dropped while it waits.
struct AbandonOnExit {
  std::shared_ptr<Txt2ImgReader> reader;
  ~AbandonOnExit() { reader->abandon(); }
};

// The PhotoMaker identity image: the run's "ref.png" as padded base64; none when unreadable or empty.
std::optional<std::string> read_identity_image(const fs::path& run_dir) {
  std::string bytes;
  const int fd = ::open((run_dir / "ref.png").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  return crypto::base64::encode(bytes);
}

// The decoded image at `path` (parents created), private to the user. A failed write removes what it left.
bool write_image(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  // Created new: whatever held the name (an earlier output, a link, a second name of another file) is
  // replaced, never written through; a FIFO or folder there fails the write.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return false;
    if (::unlink(path.c_str()) != 0) return false;
    fd = ::open(path.c_str(), kCreate, 0600);
  }
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) (void)runner_io::secure_delete_file_blocking(path);
  return ok;
}

bool valid_utf8(const std::string& text) {
  return storage::json::is_valid_utf8(text);
}

asio::awaitable<ServerLaneResult> transport_failure(ImageHandle image, const runtime::http::Error& error) {
  log::warn(kTarget, "sd-server txt2img transport error — treating as server-down",
            {{"is_connect", error.connecting || error.kind == runtime::http::Error::Kind::connect},
             {"is_timeout", error.kind == runtime::http::Error::Kind::timeout},
             {"error", error.text()}});
  co_await server_supervisor::reap_if_dead(std::move(image));
  co_return unavailable();
}

// Each kept LoRA by the file name the server's LoRA list gives it (relative to its LoRA folder).
std::optional<std::vector<config::ImageLoraBinding>> loras_by_file_name(const config::DownloadPaths& paths,
                                                                         const std::vector<config::ImageLoraBinding>& loras) {
  std::vector<config::ImageLoraBinding> out;
  out.reserve(loras.size());
  for (const auto& lora : loras) {
    auto file = asset_path::resolve_lora_path(paths, lora.id);
    if (!file) {
      log::warn(kTarget, "kept LoRA is no longer on disk — not sending the generation to sd-server",
                {{"lora_id_len", lora.id.size()}});
      return std::nullopt;
    }
    out.push_back({diagnostics::text::lossy(file->filename().native()), lora.weight});
  }
  return out;
}

}  // namespace

std::string Txt2ImgBody::to_json() const {
  using diagnostics::text::lossy;
  storage::json::Writer w;
  w.begin_object();
  w.key("prompt").string(lossy(prompt));
  w.key("negative_prompt").string(lossy(negative_prompt));
  w.key("width").unsigned_integer(width);
  w.key("height").unsigned_integer(height);
  w.key("steps").unsigned_integer(steps);
  w.key("cfg_scale");
  if (std::isfinite(cfg_scale))
    w.f32(cfg_scale);
  else
    w.null();
  w.key("seed").integer(seed);
  if (sampler_name) w.key("sampler_name").string(lossy(*sampler_name));
  if (scheduler) w.key("scheduler").string(lossy(*scheduler));
  if (!lora.empty()) {
    w.key("lora").begin_array();
    for (const auto& entry : lora) {
      w.begin_object();
      w.key("path").string(lossy(entry.path));
      w.key("multiplier");
      if (std::isfinite(entry.multiplier))
        w.f32(entry.multiplier);
      else
        w.null();
      w.end_object();
    }
    w.end_array();
  }
  if (pm_id_images) {
    w.key("pm_id_images").strings(*pm_id_images);
    if (pm_style_strength) w.key("pm_style_strength").unsigned_integer(*pm_style_strength);
  }
  w.end_object();
  return w.take();
}

runtime::http::Options build_client(const Endpoints& ep) {
  runtime::http::Options options;
  options.connect_timeout = ep.image_server_connect_timeout;
  options.total_timeout = ep.image_server_request_timeout;
  options.follow_redirects = false;
  options.allow_loopback_http = true;
  options.environment_proxy = false;
  options.max_body_bytes = ep.image_server_max_body_bytes;
  return options;
}

Txt2ImgBody build_txt2img_body(const PreparedGeneration& prepared, const std::optional<std::string>& identity_image_b64) {
  Txt2ImgBody body;
  body.prompt = prepared.prompt;
  body.negative_prompt = prepared.negative_prompt.value_or("");
  body.width = prepared.width;
  body.height = prepared.height;
  body.steps = prepared.steps;
  body.cfg_scale = prepared.cfg_scale;
  body.seed = prepared.seed;
  if (prepared.sampler) {
    auto sampler = trimmed(*prepared.sampler);
    if (!sampler.empty()) body.sampler_name = std::move(sampler);
  }
  if (prepared.scheduler) {
    auto scheduler = trimmed(*prepared.scheduler);
    const auto lower = format::ascii_lower(scheduler);
    if (!scheduler.empty() && lower != "auto" && lower != "default") body.scheduler = std::move(scheduler);
  }
  for (const auto& lora : prepared.loras) body.lora.push_back({lora.id, lora.weight});
  if (prepared.anchor_backend == photomaker::AnchorBackend::PhotoMakerV1 && identity_image_b64) {
    body.pm_id_images = std::vector<std::string>{*identity_image_b64};
    body.pm_style_strength = prepared.pm_style_strength;
  }
  return body;
}

asio::awaitable<ServerLaneResult> generate_via_server(ImageHandle image_context, PreparedGeneration prepared,
                                                      config::DownloadPaths paths,
                                                      std::optional<fs::path> run_dir,
                                                      std::shared_ptr<std::atomic<bool>> cancel,
                                                      ProgressCallback progress) {
  auto cancelled = [&cancel] { return cancel && cancel->load(); };
  auto report = [&progress](state::ImageGenerationProgress record) {
    if (progress) progress(record);
  };
  if (cancelled()) co_return fail(ImageBackendError::Kind::Cancelled);

  const Endpoints& ep = image_context->endpoints;
  const auto port = ep.image_server_port;
  const auto options = build_client(ep);

  std::optional<std::string> identity;
  if (prepared.anchor_backend == photomaker::AnchorBackend::PhotoMakerV1 && run_dir) {
    identity = co_await runtime::blocking([&] { return read_identity_image(*run_dir); });
  }

  // sd-server accepts a LoRA only under the name its list gives it, and reads its folder again only when
  // that list is asked for.
  if (!prepared.loras.empty()) {
    auto named = co_await runtime::blocking([&] { return loras_by_file_name(paths, prepared.loras); });
    if (!named) co_return fail(ImageBackendError::Kind::GenerationFailed);
    prepared.loras = std::move(*named);
    runtime::http::Request list;
    list.url = server_url(port, kLorasPath);
    auto listed = co_await runtime::http::fetch_async(std::move(list), options);
    if (!listed) co_return co_await transport_failure(image_context, listed.error());
    if (!listed->success()) {
      log::warn(kTarget, "sd-server LoRA list request failed", {{"status", listed->status()}});
    }
  }

  const std::string body = build_txt2img_body(prepared, identity).to_json();
  report({.stage = "starting", .total_steps = prepared.steps, .percent = 0});

  runtime::http::StreamRequest request;
  request.url = server_url(port, kTxt2ImgPath);
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  auto reader = std::make_shared<Txt2ImgReader>(ep.image_server_max_body_bytes);
  auto done = reader->done();
  AbandonOnExit abandon{reader};
  const auto sent_at = Clock::now();
  if (auto started = runtime::http::start_stream(std::move(request), options, reader); !started) {
    co_return co_await transport_failure(image_context, started.error());
  }
  co_await done->wait();
  Exchange exchange = reader->take();

  if (exchange.error || !exchange.head) {
    runtime::http::Error error = exchange.error.value_or(runtime::http::Error{});
    co_return co_await transport_failure(image_context, error);
  }
  const long status = exchange.head->status;
  if (!exchange.head->success()) {
    const bool oom = status >= 500 && status <= 599 && runner_io::looks_like_oom(exchange.body);
    log::warn(kTarget, "sd-server txt2img non-success status",
              {{"status", status}, {"body_len", exchange.body.size()}, {"oom", oom}});
    co_return fail(oom ? ImageBackendError::Kind::OutOfMemory : ImageBackendError::Kind::GenerationFailed);
  }

  // The program's own reader: the image is one long string, which it takes in whole runs.
  std::optional<storage::json::Node> reply;
  if (!exchange.too_large) {
    if (auto parsed = storage::json::parse(exchange.body)) reply = std::move(*parsed);
  }
  exchange.body.clear();
  exchange.body.shrink_to_fit();
  if (!reply) {
    log::warn(kTarget, "sd-server txt2img returned a non-JSON / malformed body",
              {{"too_large", exchange.too_large}});
    co_return fail(ImageBackendError::Kind::GenerationFailed);
  }
  const std::string* first = nullptr;
  if (reply->kind == storage::json::Node::Kind::object) {
    // A repeated key counts by its last value, as a parsed value would hold it.
    const storage::json::Node* images = nullptr;
    for (const auto& [key, value] : reply->members)
      if (key == "images") images = &value;
    if (images != nullptr && images->kind == storage::json::Node::Kind::array && !images->items.empty() &&
        images->items.front().kind == storage::json::Node::Kind::string)
      first = &images->items.front().string;
  }
  if (first == nullptr) {
    log::warn(kTarget, "sd-server txt2img reply carried no images[]");
    co_return fail(ImageBackendError::Kind::GenerationFailed);
  }
  auto png = crypto::base64::decode(*first);
  reply.reset();
  if (!png) {
    log::warn(kTarget, "sd-server txt2img image was not valid base64",
              {{"reason", crypto::base64::error_code(png.error())}});
    co_return fail(ImageBackendError::Kind::GenerationFailed);
  }
  if (png->empty()) co_return fail(ImageBackendError::Kind::GenerationFailed);
  if (cancelled()) co_return fail(ImageBackendError::Kind::Cancelled);

  const bool written = co_await runtime::blocking([&] { return write_image(prepared.output_path, *png); });
  if (!written) co_return fail(ImageBackendError::Kind::Io);

  const auto total =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count());
  log::info(kTarget, "image generation timing (resident server)",
            {{"lane", "server"},
             {"kind", format::to_string(prepared.kind)},
             {"model_id_len", prepared.model_id.size()},
             {"model_load_ms", 0},
             {"sample_ms", total - total / 10},
             {"decode_ms", total / 10},
             {"total_ms", total},
             {"width", prepared.width},
             {"height", prepared.height},
             {"steps", prepared.steps}});
  report({.stage = "done", .step = prepared.steps, .total_steps = prepared.steps, .eta_seconds = 0.0F, .percent = 100});

  state::GeneratedImage image;
  const auto stem = prepared.output_path.stem().native();
  image.id = valid_utf8(stem) && !stem.empty() ? stem : runner_io::new_output_id();
  image.mime_type = "image/png";
  image.path = prepared.output_path;
  co_return image;
}

}  // namespace quorva::image::runner::server_lane
