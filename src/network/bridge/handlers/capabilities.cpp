/*
 * Answers a phone's device_info request and keeps the records that go with it. The handler reads
 * the claim first, may refuse at once when attestation is required, then works out the active
 * model's capabilities, stores the cleaned label and the claim in the paired-device list, and ends
 * with one reply. Store and model-file work goes through runtime::blocking, on copies of shared
 * values taken under their read locks. What is derived from a model file stays in a one-entry
 * cache held by the context, whose key must change whenever a derived value could.
 */
#include "network/bridge/handlers/capabilities.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/metadata.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"
#include "system/hostname.hpp"

namespace quorva::network::bridge::handlers::capabilities {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace text = diagnostics::text;
using nlohmann::json;
using paired_devices::DeviceAttestation;
using paired_devices::PAIRED_DEVICES;
using paired_devices::PairedDevice;

namespace {

// The value is copied while the guard is held and the guard ends with this coroutine, so callers
// work on a snapshot and hold no lock across their later awaits.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// Control characters dropped, then cut to whole characters within `max_bytes`.
std::string clean_claim_text(std::string_view in, std::size_t max_bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < in.size();) {
    const auto d = text::decode(in, pos);
    const auto piece = in.substr(pos, d.length);
    pos += d.length;
    // Bytes that do not decode are kept; only a valid control character is dropped.
    if (d.valid && text::is_control(d.code_point)) continue;
    // Tested before appending, so the limit is never passed: with 63 of 64 bytes used, a two-byte
    // character ends the text at 63. It stops there rather than trying shorter characters further
    // on.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
  }
  return out;
}

// A missing key and a value of another type give the same empty result, so callers treat a number
// or null as if the field had not been sent.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Size and time together tell whether a model file changed. The time needs 128 bits because a
// 64-bit count of seconds times 1'000'000'000 can pass 64 bits.
struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 modified_ns = 0;
};

// One metadata call for both parts of the key.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 keeps 0, as a negative second count would become a huge number in the
  // unsigned cast. Otherwise 5 s and 20 ns give 5'000'000'020.
  if (st.st_mtim.tv_sec >= 0)
    s.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                    static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return s;
}

// Load, change and save happen under one exclusive lock, because the list is saved whole: without
// it, two patches at once could each write back a list lacking the other's change.
template <class F>
framing::Result<> patch_first_row(const BridgeRuntimeContext& context, std::string_view device_id, F&& patch) {
  std::unique_lock lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) return std::unexpected(framing::BridgeServerError::backend(loaded.error().message()));
  auto it = std::find_if(loaded->begin(), loaded->end(), [&](const PairedDevice& d) { return d.id == device_id; });
  // Leaves before the save, so an unknown device never causes a write.
  if (it == loaded->end()) return {};
  patch(*it);
  if (auto saved = PAIRED_DEVICES.save(store, *loaded); !saved)
    return std::unexpected(framing::BridgeServerError::backend(saved.error().message()));
  return {};
}

// model_supports_vision in its two parts, on a path already resolved.
bool sidecar_says_vision(const fs::path& model_path) {
  // A projector named by the sidecar counts only while its file is on disk, so this answer can
  // change although the model file does not. No readable sidecar means no.
  const auto sc = llm::server::sidecar::read_sidecar(model_path);
  if (!sc) return false;
  struct stat st {};
  return sc->vision_embedded || (sc->mmproj_path && ::stat(sc->mmproj_path->c_str(), &st) == 0);
}
// A head that gives no answer counts as no vision.
bool head_says_vision(const fs::path& model_path) {
  return llm::metadata::gguf_sniff::detect_embedded_vision(model_path).value_or(false);
}

// Goes through the record's own writer and parses the text back, so the reply carries the field
// names that writer uses and no second list of them is needed here.
json caps_json(const llm::Capabilities& caps) {
  storage::json::Writer w;
  caps.write(w);
  return json::parse(w.take());
}

}  // namespace

// The comparison is exact, case included; any other type counts as closed until the claim is
// accepted.
bool open_before_attestation(std::string_view type) {
  return type == "device_info" || type == "pair_confirm" || type == "pair_abort";
}

std::optional<DeviceAttestation> parse_attestation(const json& claim) {
  if (!claim.is_object()) return std::nullopt;
  const auto verdict = text_member(claim, "verdict");
  if (!verdict || (*verdict != "attested" && *verdict != "unavailable")) return std::nullopt;
  auto payload = text_member(claim, "payload");
  // Measures the text as received, before anything is copied into the record. Exactly 16384 bytes
  // still passes.
  if (payload && payload->size() > kMaxPayloadBytes) {
    log::warn(kTarget, "device attestation payload over the size limit; claim ignored",
              {{"payload_b64_len", payload->size()}, {"limit", kMaxPayloadBytes}});
    return std::nullopt;
  }
  DeviceAttestation a;
  a.verdict = *verdict;
  const auto platform = text_member(claim, "platform");
  // "other" stands only for a missing or non-text platform; one made up entirely of control
  // characters becomes empty text instead.
  a.platform = platform ? clean_claim_text(*platform, kMaxClaimTextBytes) : std::string("other");
  if (auto reason = text_member(claim, "reason")) a.reason = clean_claim_text(*reason, kMaxClaimTextBytes);
  a.payload_b64 = std::move(payload);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, and parts of a second are cut off, so 1.9 s becomes 1.
  a.received_unix = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // "attested" with nothing to back it is downgraded here, replacing any reason the phone sent.
  // Callers can therefore rely on an "attested" record having a payload.
  if (a.verdict == "attested" && !a.payload_b64) {
    a.verdict = "unavailable";
    a.reason = "missing_payload";
  }
  return a;
}

std::string sanitise_device_label(std::string_view label) {
  // First pass: drops controls and bounds the length. Spaces are handled in the second pass, so
  // "My\tPhone  " is first "My Phone  " and then "My Phone".
  std::string kept;
  for (std::size_t pos = 0; pos < label.size();) {
    const auto d = text::decode(label, pos);
    const auto piece = label.substr(pos, d.length);
    pos += d.length;
    const char32_t c = d.code_point;
    if (d.valid && (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029)) {
      // A tab or line break still separates the words around it.
      if (text::is_unicode_space(c)) kept.push_back(' ');
      if (kept.size() > kLabelStopAfter) break;
      continue;
    }
    kept.append(piece);
    // Tested after appending, so the last character stays whole and the text may pass the mark: 63
    // bytes held plus a four-byte character ends at 67.
    if (kept.size() > kLabelStopAfter) break;
  }
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < kept.size();) {
    const auto d = text::decode(kept, pos);
    const auto piece = std::string_view(kept).substr(pos, d.length);
    pos += d.length;
    if (d.valid && text::is_unicode_space(d.code_point)) {
      // A space is only remembered here and written before the next visible character. Leading
      // spaces are dropped because the output is still empty, trailing ones because nothing
      // follows them.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(piece);
  }
  return out;
}

framing::Result<> update_display_name(const BridgeRuntimeContext& context, std::string_view device_id,
                                      std::string_view name) {
  // The name is stored as given; the handler cleans it before calling.
  return patch_first_row(context, device_id, [&](PairedDevice& d) { d.display_name = std::string(name); });
}

framing::Result<> update_device_attestation(const BridgeRuntimeContext& context, std::string_view device_id,
                                           const DeviceAttestation& attestation) {
  // Replaces the whole record, so a reason or payload from an earlier claim does not linger beside
  // a new verdict.
  return patch_first_row(context, device_id, [&](PairedDevice& d) { d.attestation = attestation; });
}

// Works on its own copy of the record and overwrites only what the file and settings determine.
// Streaming, tool calls and vision pass through as given, so the caller must settle vision
// beforehand.
llm::Capabilities derive_active_model_caps(llm::Capabilities caps, const fs::path& model_path,
                                           const llm::RuntimeOverrides& settings_level) {
  const auto sidecar = llm::server::sidecar::read_sidecar(model_path);
  const auto meta = llm::metadata::parse_model_metadata(model_path, sidecar);
  caps.model_family = meta.family;
  caps.model_quantization = meta.quantization;
  caps.supports_thinking = meta.thinking_supported;
  caps.supports_audio = meta.audio_supported;

  const auto header = llm::gguf_meta::read_gguf_metadata(model_path);
  const llm::gguf_meta::GgufMetadata none;
  // An unreadable header is replaced by an empty record, so the template family is still inferred
  // and the fields below fall back to empty text or 0. The empty record must outlive this
  // reference.
  const auto& read = header ? *header : none;
  const auto family = llm::gguf_meta::infer_chat_template_family(read);
  caps.chat_template_family = std::string(llm::gguf_meta::label(family));
  const std::string arch = read.architecture.value_or("");
  const std::string name = read.name.value_or("");
  const std::size_t template_len = read.chat_template ? read.chat_template->size() : 0;
  constexpr std::string_view kMissLine = "bridge: device_info chat_template inferred (cache miss \u2014 derived once)";
  if (header) {
    log::info(kTarget, kMissLine,
              {{"arch", arch}, {"name", name}, {"chat_template_len", template_len},
               {"chat_template_family", caps.chat_template_family}});
  } else {
    log::info(kTarget, kMissLine,
              {{"read_error", header.error().text()}, {"arch", arch}, {"name", name},
               {"chat_template_len", template_len}, {"chat_template_family", caps.chat_template_family}});
  }
  // The cache key is built with this same call, which ties a cached record to the context length
  // it reports.
  caps.max_context_tokens = llm::server::spawn::overrides::effective_running_ctx(settings_level, model_path);
  return caps;
}

asio::awaitable<llm::Capabilities> active_model_caps(const BridgeRuntimeContext& context, llm::Capabilities base,
                                                     std::optional<std::string> model_id) {
  if (!model_id) co_return base;
  // Copied before the blocking part, since the lock is awaited and the lambda below is no
  // coroutine.
  const auto settings = co_await read_copy(context.settings);
  auto cache = context.model_caps_cache;
  // The captures are references into this coroutine's frame, so the work must be awaited here and
  // not left running.
  co_return co_await runtime::blocking([&]() -> llm::Capabilities {
    const auto places = llm::server::sidecar::ModelPlaces::of(settings);
    llm::Capabilities caps = base;
    const auto path = llm::server::sidecar::resolve_model_path(places, *model_id);
    // A model that cannot be found on disk gives the base record and leaves the cache alone.
    if (!path) return caps;
    // The sidecar's part of the vision check may change without the file; the head sniff may not, so a
    // hit takes it from the cached record (whose vision flag includes it) instead of reading the head again.
    if (sidecar_says_vision(*path)) caps.supports_vision = true;
    const auto stamp = stamp_of(*path);
    // Without size and time there is no key, so the record is derived afresh and not stored.
    if (!stamp) {
      if (head_says_vision(*path)) caps.supports_vision = true;
      return derive_active_model_caps(caps, *path, settings.active_runtime_config);
    }
    // The effective context length is part of the key because settings can change it while the
    // file stays the same: going from 4096 to 8192 has to miss.
    ModelCapsKey key{*model_id, stamp->size, stamp->modified_ns,
                     llm::server::spawn::overrides::effective_running_ctx(settings.active_runtime_config, *path)};
    if (cache) {
      // Held only to compare and copy. Deriving happens outside the lock, so two requests that
      // miss together both read the file and the later one's record stays.
      std::lock_guard lock(cache->mutex);
      if (cache->value && cache->value->key == key) {
        const auto& hit = cache->value->caps;
        // Only file-derived fields come from the cache; streaming and tool calls stay those of the
        // current base, which may come from a different backend than the cached record did.
        caps.model_family = hit.model_family;
        caps.model_quantization = hit.model_quantization;
        caps.chat_template_family = hit.chat_template_family;
        caps.max_context_tokens = hit.max_context_tokens;
        caps.supports_audio = hit.supports_audio;
        caps.supports_thinking = hit.supports_thinking;
        caps.supports_vision = caps.supports_vision || hit.supports_vision;
        return caps;
      }
    }
    // Must come before deriving: the stored record has to carry the head's answer, as a later hit
    // does not sniff again.
    if (head_says_vision(*path)) caps.supports_vision = true;
    auto derived = derive_active_model_caps(caps, *path, settings.active_runtime_config);
    if (cache) {
      std::lock_guard lock(cache->mutex);
      // Replaces the single entry, so switching back and forth between two models derives each
      // time.
      cache->value = CachedModelCaps{std::move(key), derived};
    }
    return derived;
  });
}

asio::awaitable<framing::Result<>> handle_device_info(router::Request request) {
  const auto& context = request.context;
  const auto& frame = request.frame;
  const auto label = text_member(frame, "device_label");
  std::optional<DeviceAttestation> attestation;
  // An absent claim and an unusable one both leave this empty and are treated alike from here on.
  if (const auto it = frame.find("attestation"); it != frame.end()) attestation = parse_attestation(*it);

  const bool attested = attestation && attestation->verdict == "attested";
  // A null setting means no requirement. Refusing comes before anything is stored, so a refused
  // phone changes neither its label nor its saved claim.
  if (context.require_attested_clients && context.require_attested_clients->load() && !attested) {
    if (!attestation) {
      log::info(kTarget, "device_info rejected: require_attested_clients is ON and verdict is not 'attested'");
    } else if (attestation->reason) {
      log::info(kTarget, "device_info rejected: require_attested_clients is ON and verdict is not 'attested'",
                {{"verdict", attestation->verdict}, {"reason", *attestation->reason}});
    } else {
      log::info(kTarget, "device_info rejected: require_attested_clients is ON and verdict is not 'attested'",
                {{"verdict", attestation->verdict}});
    }
    json refusal = json::object();
    refusal["message"] = "attestation_required";
    refusal["type"] = "error";
    co_return co_await framing::push_json(request.outbound, std::move(refusal));
  }
  // The session may now make every other request, whatever the setting becomes later.
  if (attested && context.session_attested) context.session_attested->store(true);

  std::shared_ptr<llm::LlmBackend> backend;
  {
    // The lock covers just the pointer copy; the shared pointer keeps this backend alive if
    // another one is swapped in meanwhile.
    auto guard = co_await context.llm_backend->read();
    backend = *guard;
  }
  llm::Capabilities base;
  std::string engine = "none";
  if (backend) {
    base = backend->capabilities();
    engine = std::string(backend->engine_kind());
  } else {
    // With no backend loaded the phone still hears engine "none" and streaming support.
    base.supports_streaming = true;
  }
  // The file lookup depends on this id alone, so it runs even when no backend is loaded.
  const auto active = co_await read_copy(context.active_llm_model_id);
  const auto caps = co_await active_model_caps(context, std::move(base), active);

  const auto& device_id = request.device_id;
  if (label && device_id) {
    const auto cleaned = sanitise_device_label(*label);
    // A label that cleans to nothing leaves the stored name as it was.
    if (!cleaned.empty()) {
      const std::string id = *device_id;
      auto stored = co_await runtime::blocking([&] { return update_display_name(context, id, cleaned); });
      if (!stored) log::warn(kTarget, "failed to patch mobile device_label", {{"error", stored.error().display()}});
      events::emit(context.app_handle, events::kPairingDisplayNameReady, events::PairingDisplayNameReady{id, cleaned});
    }
  }
  // An "unavailable" claim is stored too, when the setting let it through. The log gets the
  // payload's length, not its text.
  if (attestation && device_id) {
    const std::size_t payload_len = attestation->payload_b64 ? attestation->payload_b64->size() : 0;
    if (attestation->reason) {
      log::info(kTarget, "device attestation verdict received",
                {{"verdict", attestation->verdict}, {"platform", attestation->platform},
                 {"payload_b64_len", payload_len}, {"reason", *attestation->reason}});
    } else {
      log::info(kTarget, "device attestation verdict received",
                {{"verdict", attestation->verdict}, {"platform", attestation->platform},
                 {"payload_b64_len", payload_len}});
    }
    const std::string id = *device_id;
    auto stored = co_await runtime::blocking([&] { return update_device_attestation(context, id, *attestation); });
    // A failed save is only logged; the phone still gets its reply.
    if (!stored)
      log::warn(kTarget, "failed to persist device attestation verdict", {{"error", stored.error().display()}});
  }

  const auto host = co_await runtime::blocking([] { return system::hostname::device_hostname(); });
  const auto sampling = co_await read_copy(context.active_sampling);

  json payload = json::object();
  payload["name"] = host;
  payload["engine"] = engine;
  payload["capabilities"] = caps_json(caps);
  // The key is present either way: null says that no sampling is set.
  if (sampling) {
    storage::json::Writer w;
    sampling->write(w);
    payload["sampling"] = json::parse(w.take());
  } else {
    payload["sampling"] = nullptr;
  }
  json summary = json::object();
  summary["streaming"] = caps.supports_streaming;
  summary["vision"] = caps.supports_vision;
  summary["tools"] = caps.supports_tool_calls;
  // An unknown context length is sent as 0 in this short summary.
  summary["max_context_tokens"] = caps.max_context_tokens.value_or(0);
  payload["caps"] = std::move(summary);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "device_info_reply", std::move(payload)));
}

}  // namespace quorva::network::bridge::handlers::capabilities
