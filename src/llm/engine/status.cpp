/*
 * Builds engine status values, turns them into JSON for the window and the phones, and stops the
 * server child on quit. The factories go through of(), which limits the percentage, while
 * with_detail and for_model return changed copies, so calls can be chained on a temporary. Details
 * are measured in decoded UTF-8 characters rather than bytes.
 */
#include "llm/engine/status.hpp"

#include <cstdint>

#include "diagnostics/log.hpp"
#include "storage/json.hpp"

namespace quorva::llm::engine::status {
namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::llm::engine::status";

// Decodes one UTF-8 sequence at `i`; a malformed byte counts as one character of its own.
std::size_t next_char(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 shifted right by 4 is 0xE, so three bytes. A
  // stray continuation byte such as 0x80 matches no pattern and gets 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // This also catches a sequence cut off by the end of the string, before the loop below would
  // read past it.
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      // Only the lead byte is consumed, so decoding resumes at the byte that broke the sequence,
      // which may start a valid character.
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// The code points with Unicode's White_Space property. The replacement character 0xFFFD is not
// among them, so a detail of malformed bytes is not blank.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view to_string(EngineStage stage) {
  switch (stage) {
    case EngineStage::probing: return "probing";
    case EngineStage::installing: return "installing";
    case EngineStage::starting: return "starting";
    case EngineStage::warming: return "warming";
    case EngineStage::ready: return "ready";
    case EngineStage::failed: return "failed";
    case EngineStage::unloaded: return "unloaded";
  }
  return "probing";
}

EngineStatus EngineStatus::of(bool ready, std::uint8_t percent, EngineStage stage) {
  EngineStatus s;
  s.ready = ready;
  s.percent = percent > 100 ? 100 : percent;
  s.stage = stage;
  return s;
}

EngineStatus EngineStatus::not_running() { return of(false, 0, EngineStage::probing); }

EngineStatus EngineStatus::failed(std::string message) {
  EngineStatus s = of(false, 0, EngineStage::failed);
  s.error = std::move(message);
  return s;
}

EngineStatus EngineStatus::failed_with_detail(std::string error, std::string detail) {
  return failed(std::move(error)).with_detail(std::move(detail));
}

EngineStatus EngineStatus::with_detail(std::string detail) const {
  EngineStatus s = *this;
  // Clearing first means a blank new detail also removes an older one.
  s.detail.reset();
  std::size_t end = 0;
  std::size_t chars = 0;
  bool blank = true;
  // Whole sequences are stepped over, so 400 three-byte characters keep 1200 bytes. Only the kept
  // part decides blankness: 400 spaces followed by a word still count as blank.
  while (end < detail.size() && chars < kDetailChars) {
    std::uint32_t cp = 0;
    end += next_char(detail, end, cp);
    ++chars;
    if (!is_white_space(cp)) blank = false;
  }
  detail.resize(end);
  if (!blank) s.detail = std::move(detail);
  return s;
}

EngineStatus EngineStatus::for_model(std::string id, std::string file) const {
  EngineStatus s = *this;
  s.model_id = std::move(id);
  s.file_name = std::move(file);
  return s;
}

std::string EngineStatus::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("ready").boolean(ready);
  w.key("percent").unsigned_integer(percent);
  w.key("stage").string(to_string(stage));
  w.key("error").string_or_null(error);
  if (detail) w.key("detail").string(*detail);
  if (model_id) w.key("model_id").string(*model_id);
  if (file_name) w.key("file_name").string(*file_name);
  w.end_object();
  return w.take();
}

// The frame's model_id comes from the argument; status.model_id is not used here.
nlohmann::json build_engine_status_frame(const EngineStatus& status, const std::optional<std::string>& model_id) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"type", "engine_status_changed"},
                        {"request_id", nullptr},
                        {"stage", to_string(status.stage)},
                        {"ready", status.ready},
                        {"percent", status.percent},
                        {"model_id", opt(model_id)},
                        {"error", opt(status.error)},
                        {"detail", opt(status.detail)}};
}

nlohmann::json build_active_model_changed_event(std::string_view id) {
  return nlohmann::json{{"type", "active_model_changed"}, {"id", std::string(id)}};
}

void kill_server_child_blocking(const ServerChildSlot& slot) {
  if (!slot) return;
  auto guard = slot->lock_blocking();
  std::optional<runtime::process::Child> child = std::move(*guard);
  // Moving from an optional leaves it engaged with a moved-from child, so the slot must be emptied
  // explicitly.
  guard->reset();
  if (!child || !child->valid()) return;
  child->kill_and_wait_blocking();
  log::info(kTarget, "llama-server child killed during desktop shutdown");
  child.reset();
}

}  // namespace quorva::llm::engine::status
