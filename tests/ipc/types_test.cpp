/*
 * Pins the exact JSON that IPC types exchange with the window. Errors are built from a kind, a
 * factory with data or a failed write, optionally given a cause, and their dumped text is compared
 * whole, so a renamed, missing or extra key fails. A status record is checked the same way through
 * the storage JSON writer. The director settings are checked in the other direction, from JSON to
 * a value or a reader's error.
 */
#include "ipc/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "ipc/commands/settings/director.hpp"

namespace quorva::ipc {
namespace {

namespace json = storage::json;
using nlohmann::json_literals::operator""_json;

// The plain kinds carry no data and give an object with "kind" alone. The kinds with data add
// their own keys beside it, and the dumps list keys alphabetically, not in the order of the
// factory's arguments.
TEST(IpcError, EveryKindAsJson) {
  const std::pair<IpcError::Kind, const char*> plain[] = {
      {IpcError::Kind::not_implemented, "not_implemented"},
      {IpcError::Kind::ollama_not_running, "ollama_not_running"},
      {IpcError::Kind::backend_unreachable, "backend_unreachable"},
      {IpcError::Kind::rate_limited, "rate_limited"},
      {IpcError::Kind::not_found, "not_found"},
      {IpcError::Kind::unauthorized, "unauthorized"},
      {IpcError::Kind::bad_response, "bad_response"},
      {IpcError::Kind::pairing_handshake_failed, "pairing_handshake_failed"},
      {IpcError::Kind::pairing_expired, "pairing_expired"},
      {IpcError::Kind::storage_error, "storage_error"},
      {IpcError::Kind::invalid_input, "invalid_input"},
      {IpcError::Kind::io_error, "io_error"},
      {IpcError::Kind::engine_load_timeout, "engine_load_timeout"},
      {IpcError::Kind::install_in_progress, "install_in_progress"},
  };
  for (const auto& [kind, text] : plain)
    EXPECT_EQ(IpcError(kind).to_json().dump(), std::string(R"({"kind":")") + text + "\"}");

  // A missing hint is written as null and not left out, so the key is present for this kind either
  // way.
  EXPECT_EQ(IpcError::engine_load_failed("out of memory").to_json().dump(),
            R"({"hint":null,"kind":"engine_load_failed","reason":"out of memory"})");
  EXPECT_EQ(IpcError::engine_load_failed("oom", "use a smaller model").to_json().dump(),
            R"({"hint":"use a smaller model","kind":"engine_load_failed","reason":"oom"})");
  EXPECT_EQ(IpcError::image_warm_oom(8192, 6144, 2048).to_json().dump(),
            R"({"image_footprint_mib":6144,"kind":"image_warm_oom","max_llm_mib":2048,"total_vram_mib":8192})");
  // The last figure is the largest 64-bit value. It must come out digit for digit, neither
  // negative nor rounded as a floating-point number would be.
  EXPECT_EQ(IpcError::image_warm_oom_host_ram(1, 2, 18446744073709551615ull).to_json().dump(),
            R"({"available_ram_mib":1,"image_footprint_mib":2,"kind":"image_warm_oom_host_ram",)"
            R"("needed_ram_mib":18446744073709551615})");
}

// with_cause adds keys to the error and leaves the existing ones alone, so an engine failure keeps
// its hint and reason. An empty optional adds nothing, not even a null cause.
TEST(IpcError, ACauseRidesBesideTheKindAndItsData) {
  using runtime::http::Cause;
  EXPECT_EQ(IpcError(IpcError::Kind::backend_unreachable).with_cause(Cause{Cause::Code::needs_approval}).to_json().dump(),
            R"({"cause":"needs_approval","kind":"backend_unreachable"})");
  // Only a rate limit that named its wait carries one.
  EXPECT_EQ(IpcError(IpcError::Kind::rate_limited).with_cause(Cause{Cause::Code::rate_limited, 187}).to_json().dump(),
            R"({"cause":"rate_limited","kind":"rate_limited","retry_after_secs":187})");
  // Without a wait the key is left out altogether, unlike the hint of engine_load_failed, which is
  // written as null.
  EXPECT_EQ(IpcError(IpcError::Kind::rate_limited).with_cause(Cause{Cause::Code::rate_limited}).to_json().dump(),
            R"({"cause":"rate_limited","kind":"rate_limited"})");
  EXPECT_EQ(IpcError(IpcError::Kind::bad_response).with_cause(std::nullopt).to_json().dump(), R"({"kind":"bad_response"})");
  EXPECT_EQ(IpcError::engine_load_failed("oom").with_cause(Cause{Cause::Code::offline}).to_json().dump(),
            R"({"cause":"offline","hint":null,"kind":"engine_load_failed","reason":"oom"})");
}

// Several system codes share one cause: ENOSPC and EDQUOT both give "disk_full", EACCES and EPERM
// both give "permission_denied". The kind is "io_error" in every row, and an error with no
// matching cause omits the key instead of carrying a generic one.
TEST(IpcError, AFailedWriteNamesTheCauseTheUserCanMend) {
  const struct {
    storage::IoError error;
    const char* json;
  } cases[] = {
      {storage::IoError::from_errno(ENOSPC), R"({"cause":"disk_full","kind":"io_error"})"},
      {storage::IoError::from_errno(EDQUOT), R"({"cause":"disk_full","kind":"io_error"})"},
      {storage::IoError::from_errno(EACCES), R"({"cause":"permission_denied","kind":"io_error"})"},
      {storage::IoError::from_errno(EPERM), R"({"cause":"permission_denied","kind":"io_error"})"},
      {storage::IoError::from_errno(EROFS), R"({"cause":"read_only","kind":"io_error"})"},
      // As std::filesystem reports them.
      {{std::error_code(ENOSPC, std::system_category()), {}}, R"({"cause":"disk_full","kind":"io_error"})"},
      // Nothing the user can mend, or not the system's error at all: the bare kind.
      {storage::IoError::from_errno(EIO), R"({"kind":"io_error"})"},
      {storage::IoError::from_errno(EISDIR), R"({"kind":"io_error"})"},
      {storage::IoError::invalid_data("path contains invalid UTF-8 characters"), R"({"kind":"io_error"})"},
      {{std::make_error_code(std::future_errc::broken_promise), {}}, R"({"kind":"io_error"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its error text, since several rows expect the same JSON.
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(IpcError::write_failed(c.error).to_json().dump(), c.json);
  }
}

// The compact form has no spaces, keeps the keys in the order shown, and writes a false flag
// instead of dropping it.
TEST(ImageBackendStatus, CompactForm) {
  ImageBackendStatus s{true, {"flux", "other"}, false};
  EXPECT_EQ(json::to_compact(s), R"({"engine_available":true,"supported_model_kinds":["flux","other"],"supports_lora":false})");
}

// An absent key takes its default, so an empty object equals a default-built value. The mode is
// stored as given: "MANUAL" is neither lowered nor refused.
TEST(DirectorSettingsDto, ModeIsFreeText) {
  using commands::settings::director::DirectorSettingsDto;
  auto empty = json::from_value<DirectorSettingsDto>(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DirectorSettingsDto{});
  auto upper = json::from_value<DirectorSettingsDto>(R"({"mode": "MANUAL", "director_model_id": "m"})"_json);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->mode, "MANUAL");
  EXPECT_EQ(upper->director_model_id, "m");
  // An explicit null is not the same as an absent key: the reader refuses it instead of falling
  // back to the default mode.
  auto null_mode = json::from_value<DirectorSettingsDto>(R"({"mode": null})"_json);
  ASSERT_FALSE(null_mode);
  EXPECT_EQ(null_mode.error().message, "invalid type: null, expected a string");
}

}  // namespace
}  // namespace quorva::ipc
