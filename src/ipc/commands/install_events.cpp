#include "ipc/commands/install_events.hpp"

namespace quorva::ipc::commands::install_events {

namespace {

template <class T>
std::string text_of(const T& record) {
  storage::json::Writer w;
  record.write(w);
  return w.take();
}

void write_failure(storage::json::Writer& w, const std::optional<std::string>& failure_class,
                   const std::optional<std::uint32_t>& retry_after_secs) {
  if (failure_class) w.key("failure_class").string(*failure_class);
  if (retry_after_secs) w.key("retry_after_secs").unsigned_integer(*retry_after_secs);
}

void write_optional(storage::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}

void write_reason(storage::json::Writer& w, const std::string& id, const std::string& reason,
                  const std::optional<std::string>& hint, const std::optional<std::string>& failure_class = {},
                  const std::optional<std::uint32_t>& retry_after_secs = {},
                  const std::optional<std::string>& cause = {}, const std::optional<std::string>& queue_id = {},
                  const std::optional<std::string>& name = {}) {
  w.begin_object();
  w.key("id").string(id);
  w.key("reason").string(reason);
  if (hint) w.key("hint").string(*hint);
  write_failure(w, failure_class, retry_after_secs);
  write_optional(w, "cause", cause);
  write_optional(w, "queue_id", queue_id);
  write_optional(w, "name", name);
  w.end_object();
}

}  // namespace

void InstallQueuedPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("model_ref").string(model_ref);
  if (name) w.key("name").string(*name);
  w.end_object();
}

void InstallProgressPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  if (stage) w.key("stage").string(*stage);
  if (bytes_per_second) w.key("bytes_per_second").unsigned_integer(*bytes_per_second);
  write_optional(w, "queue_id", queue_id);
  write_optional(w, "name", name);
  w.end_object();
}

void InstallPausedPayload::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  write_optional(w, "hint", hint);
  write_failure(w, failure_class, retry_after_secs);
  write_optional(w, "cause", cause);
  write_optional(w, "switched_off", switched_off);
  write_optional(w, "queue_id", queue_id);
  w.end_object();
}

void InstallFailedPayload::write(storage::json::Writer& w) const {
  write_reason(w, id, reason, hint, failure_class, retry_after_secs, cause, queue_id, name);
}
void InstallWarningPayload::write(storage::json::Writer& w) const { write_reason(w, id, reason, hint); }

std::string InstallQueuedPayload::to_json() const { return text_of(*this); }
std::string InstallProgressPayload::to_json() const { return text_of(*this); }
std::string InstallPausedPayload::to_json() const { return text_of(*this); }
std::string InstallFailedPayload::to_json() const { return text_of(*this); }
std::string InstallWarningPayload::to_json() const { return text_of(*this); }

std::string id_payload(std::string_view id) {
  storage::json::Writer w;
  w.string(id);
  return w.take();
}

}  // namespace quorva::ipc::commands::install_events
