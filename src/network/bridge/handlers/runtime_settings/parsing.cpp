/*
 * Turns the loosely typed JSON of a chat request into sampling settings, generation options and
 * either one flat prompt or a message list. Small readers at the top look up a key and convert it,
 * yielding nothing for a missing or ill-typed value, and the public parsers turn that nothing into
 * a default or an unset field. Audio takes a longer path: the map of attachments is walked key by
 * key, each part is decoded, checked and re-encoded, and the results are appended to the message
 * their index points at. No state is shared between calls.
 */
#include "network/bridge/handlers/runtime_settings/parsing.hpp"

#include <cstdint>
#include <limits>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::parsing {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::runtime_settings::parsing";

// The result points into `object` and lasts only as long as it does. A key holding JSON null still
// gives a non-null pointer, so it counts as present.
const json* find(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number without fraction or exponent that is not negative.
std::optional<std::uint64_t> as_unsigned(const json* v) {
  if (!v) return std::nullopt;
  // nlohmann stores a parsed non-negative integer as unsigned; the signed branch below covers
  // values built in code from signed integers.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A number without fraction or exponent inside the signed 64-bit range.
std::optional<std::int64_t> as_signed(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // The check must precede the cast: 9223372036854775808 is one past the signed maximum and is
    // refused instead of turning negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Integers count as numbers too, so a temperature sent as 1 reads as 1.0.
std::optional<float> as_float(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

// Keeps the low 32 bits without a range check: 4294967336 becomes 40.
std::optional<std::uint32_t> low32(const json* v) {
  auto u = as_unsigned(v);
  if (!u) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::int32_t> low32_signed(const json* v) {
  auto s = as_signed(v);
  if (!s) return std::nullopt;
  // Going through unsigned keeps the low 32 bits, so small negative values survive: -1 becomes all
  // ones in 64 bits, then in 32, and ends as -1 again.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*s)));
}

// The first key when present, else the second: its non-empty texts, none when there are none.
std::optional<std::vector<std::string>> stop_list(const json& object, const char* first, const char* second) {
  const json* v = find(object, first);
  // Presence alone decides: a first key holding null or a plain string still hides the second, and
  // the result is then no list.
  if (!v) v = find(object, second);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v)
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  if (out.empty()) return std::nullopt;
  return out;
}

// One or more ASCII digits after an optional "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> decimal_index(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 just reaches
    // the 64-bit maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view audio_format(std::string_view mime) {
  const std::string lower = ascii_lower(mime);
  if (lower == "audio/mpeg" || lower == "audio/mp3") return "mp3";
  if (lower == "audio/flac" || lower == "audio/x-flac") return "flac";
  // Unmatched types are labelled wav, so no part is refused for its type. The comparison covers
  // the whole text, so a type with parameters appended does not match either.
  return "wav";
}

// Accepts two encodings of the same data, an array of numbers from 0 to 255 or a base64 text. One
// bad element discards the whole array; an empty array gives an empty result, which the caller
// rejects separately.
std::optional<std::vector<std::uint8_t>> audio_bytes(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_array()) {
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      auto b = as_unsigned(&e);
      if (!b || *b > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(*b));
    }
    return out;
  }
  if (v->is_string()) {
    auto decoded = crypto::base64::decode(v->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

}  // namespace

llm::SamplingConfig parse_sampling(const json* sampling) {
  llm::SamplingConfig c;
  c.temperature = 0.7f;
  c.top_p = 0.95f;
  c.top_k = 40;
  c.max_tokens = 512;
  if (!sampling || !sampling->is_object()) return c;
  const json& o = *sampling;
  // The four fields with defaults are assigned only when a value was read; the optional ones
  // further down take the reader's result directly, so a bad value leaves them unset.
  if (auto v = as_float(find(o, "temperature"))) c.temperature = *v;
  if (auto v = as_float(find(o, "top_p"))) c.top_p = *v;
  if (auto v = low32(find(o, "top_k"))) c.top_k = *v;
  if (auto v = low32(find(o, "max_tokens"))) c.max_tokens = *v;
  c.min_p = as_float(find(o, "min_p"));
  c.repeat_penalty = as_float(find(o, "repeat_penalty"));
  c.presence_penalty = as_float(find(o, "presence_penalty"));
  c.frequency_penalty = as_float(find(o, "frequency_penalty"));
  c.seed = as_signed(find(o, "seed"));
  // The cast keeps the low 8 bits: 257 becomes 1.
  if (auto v = as_unsigned(find(o, "mirostat"))) c.mirostat = static_cast<std::uint8_t>(*v);
  c.mirostat_tau = as_float(find(o, "mirostat_tau"));
  c.mirostat_eta = as_float(find(o, "mirostat_eta"));
  c.dynatemp_range = as_float(find(o, "dynatemp_range"));
  c.dynatemp_exponent = as_float(find(o, "dynatemp_exponent"));
  c.top_n_sigma = as_float(find(o, "top_n_sigma"));
  c.min_keep = low32(find(o, "min_keep"));
  c.penalty_last_n = low32_signed(find(o, "penalty_last_n"));
  c.dry_multiplier = as_float(find(o, "dry_multiplier"));
  c.dry_base = as_float(find(o, "dry_base"));
  c.dry_allowed_length = low32(find(o, "dry_allowed_length"));
  c.dry_penalty_last_n = low32_signed(find(o, "dry_penalty_last_n"));
  c.xtc_probability = as_float(find(o, "xtc_probability"));
  c.xtc_threshold = as_float(find(o, "xtc_threshold"));
  c.stop = stop_list(o, "stop", "stop_tokens");
  return c;
}

llm::ChatGenerateOptions parse_chat_options(const json& frame) {
  llm::ChatGenerateOptions o;
  if (const json* tools = find(frame, "tools"); tools && tools->is_array())
    for (const auto& t : *tools) o.tools.push_back(t);
  if (const json* choice = find(frame, "tool_choice"); choice && choice->is_string())
    o.tool_choice = choice->get<std::string>();
  o.max_thinking_tokens = low32(find(frame, "max_thinking_tokens"));
  // The preference is the reverse of parse_sampling's, so a frame carrying both keys uses
  // "stop_tokens" here.
  o.stop = stop_list(frame, "stop_tokens", "stop");
  if (const json* think = find(frame, "think_enabled"); think && think->is_boolean()) o.think_enabled = think->get<bool>();
  o.context_window = low32(find(frame, "context_window"));
  return o;
}

// System prompt "S" and one user message "hi" give "<|system|>\nS\n<|user|>\nhi\n<|assistant|>\n".
// The open assistant tag at the end is where the model continues.
std::string flatten_messages(const json& frame) {
  std::string out;
  if (const json* system = find(frame, "system_prompt"); system && system->is_string()) {
    const auto& text = system->get_ref<const std::string&>();
    if (!text.empty()) {
      out += "<|system|>\n";
      out += text;
      out += '\n';
    }
  }
  const json* messages = find(frame, "messages");
  // Without a message array the result is the system block alone, or empty, with no assistant tag;
  // an empty array still gets the tag.
  if (!messages || !messages->is_array()) return out;
  for (const auto& m : *messages) {
    const json* role = find(m, "role");
    const json* content = find(m, "content");
    out += "<|";
    // A message without a text role is kept as "user" here, whereas parse_chat_messages skips it.
    out += role && role->is_string() ? role->get_ref<const std::string&>() : std::string("user");
    out += "|>\n";
    if (content && content->is_string()) out += content->get_ref<const std::string&>();
    out += '\n';
  }
  out += "<|assistant|>\n";
  return out;
}

std::optional<json> audio_part_to_openai_part(std::size_t index, const json& part) {
  const json* mime = find(part, "mime");
  if (!mime || !mime->is_string() || mime->get_ref<const std::string&>().empty()) {
    log::warn(kTarget, "bridge: audio part missing mime; dropped", {{"idx", index}});
    return std::nullopt;
  }
  auto bytes = audio_bytes(find(part, "bytes"));
  if (!bytes) return std::nullopt;
  // The cap applies to decoded bytes and is tested before re-encoding, which would grow the data
  // by about a third.
  if (bytes->size() > kMaxAudioBytes) {
    log::warn(kTarget, "bridge: audio part exceeds 25 MB cap; dropped",
              {{"idx", index}, {"bytes_len", bytes->size()}, {"cap", kMaxAudioBytes}});
    return std::nullopt;
  }
  if (bytes->empty()) {
    log::warn(kTarget, "bridge: audio part has zero bytes; dropped", {{"idx", index}});
    return std::nullopt;
  }
  json audio = json::object();
  audio["data"] = crypto::base64::encode(std::span<const std::uint8_t>(*bytes));
  audio["format"] = audio_format(mime->get_ref<const std::string&>());
  json out = json::object();
  out["type"] = "input_audio";
  out["input_audio"] = std::move(audio);
  return out;
}

std::vector<IndexedAudio> parse_audios_map(const json& audios) {
  std::vector<IndexedAudio> out;
  if (!audios.is_object()) return out;
  // nlohmann's object keeps its keys in byte order: the walk order.
  for (auto it = audios.begin(); it != audios.end(); ++it) {
    // Byte order is not numeric order: "10" comes before "2". Keys such as "+1" and "1" are
    // distinct yet give the same index, so the result can hold two entries for one message.
    auto index = decimal_index(it.key());
    if (!index) {
      log::warn(kTarget, "bridge: audios map key not an integer; dropped");
      continue;
    }
    if (!it.value().is_array()) {
      log::warn(kTarget, "bridge: audios entry not an array; dropped", {{"idx", *index}});
      continue;
    }
    IndexedAudio entry{static_cast<std::size_t>(*index), {}};
    for (const auto& part : it.value())
      if (auto p = audio_part_to_openai_part(entry.index, part)) entry.parts.push_back(std::move(*p));
    // An entry whose parts were all dropped is left out, so its message keeps its content in the
    // form it was sent.
    if (!entry.parts.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<llm::ChatMessage> parse_chat_messages(const json& frame) {
  std::vector<llm::ChatMessage> messages;
  const json* list = find(frame, "messages");
  if (!list || !list->is_array()) return messages;
  for (const auto& m : *list) {
    const json* role = find(m, "role");
    if (!role || !role->is_string()) continue;
    const json* content = find(m, "content");
    // Missing content becomes an empty text, which adds no text part if audio is attached later.
    messages.push_back({role->get<std::string>(), content ? *content : json("")});
  }
  const json* audios = find(frame, "audios");
  if (!audios || !audios->is_object()) return messages;
  for (auto& [index, parts] : parse_audios_map(*audios)) {
    // The bound is the kept messages: of three sent with one lacking a role, two remain and index
    // 2 is dropped.
    if (index >= messages.size()) {
      log::warn(kTarget, "bridge: audios map indexed past messages array; dropped",
                {{"idx", index}, {"msgs", messages.size()}});
      continue;
    }
    json& content = messages[index].content;
    // Content must become an array to hold audio beside text: "hi" with one attachment gives a
    // text part followed by the audio part. Content that is already an array is extended, which
    // also lets a second entry for the same index append to the first; any other kind becomes the
    // first element unchanged.
    json array = json::array();
    if (content.is_string()) {
      if (!content.get_ref<const std::string&>().empty())
        array.push_back(json{{"type", "text"}, {"text", content.get<std::string>()}});
    } else if (content.is_array()) {
      array = content;
    } else {
      array.push_back(content);
    }
    for (auto& p : parts) array.push_back(std::move(p));
    content = std::move(array);
  }
  return messages;
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::parsing
