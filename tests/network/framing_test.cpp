/*
 * Checks the path of a bridge frame between JSON and bytes in both directions. Inbound text goes
 * through ChunkAssembler, which hands ordinary frames straight on and holds chunk parts by id
 * until a set is complete, then joins and decodes them; EnvelopeHeader reads the type and request
 * id from parsed JSON. Outbound JSON is serialised under a size limit and then queued by waiting,
 * offered without waiting, or made into broadcast bytes. Failures come back as BridgeServerError
 * values, and a refused part or message must leave the stored sets and the queue usable.
 */
#include "network/bridge/framing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "network/net_test_util.hpp"

namespace quorva::network::bridge::framing {
namespace {

using Kind = BridgeServerError::Kind;

// The data goes into the envelope as given, without encoding, so tests can pass broken Base64.
// Index and total are unsigned here, which is why the negative and fractional cases below are
// written as raw JSON.
std::string part(std::string_view id, std::uint64_t index, std::uint64_t total, std::string_view data) {
  return nlohmann::json{
      {"type", "__chunk"}, {"chunk_id", id}, {"index", index}, {"total", total}, {"data_b64", data}}
      .dump();
}

// Splits the standard Base64 of `frame` into `n` pieces of about equal length.
std::vector<std::string> pieces(std::string_view frame, std::size_t n) {
  std::string text = crypto::base64::encode(frame);
  std::vector<std::string> out;
  // Rounds up so that n pieces always cover the text: 8 characters in 3 pieces give a step of 3
  // and lengths 3, 3 and 2. The cuts ignore Base64's groups of four, so the pieces can be decoded
  // only after they are joined.
  std::size_t step = (text.size() + n - 1) / n;
  // substr throws when its start is past the end, which the min prevents. With 4 characters in 6
  // pieces the step is 1, and the last two pieces start at 4 and come out empty.
  for (std::size_t i = 0; i < n; ++i) out.push_back(text.substr(std::min(text.size(), i * step), step));
  return out;
}

// A part was stored and the set is not complete yet.
bool waiting(const Result<std::optional<std::string>>& r) {
  // Three outcomes share this type: an error, success with no frame yet, and success with a whole
  // frame. Only the middle one counts, and an error stops at the first operand, before the
  // dereference.
  return r && !*r;
}

// The texts and codes are compared literally because they leave the process. Kinds built with a
// detail show it after a prefix, while peer_revoked keeps its detail out of the text.
TEST(BridgeServerError, DisplaysItsFixedTexts) {
  EXPECT_EQ(BridgeServerError::io("broken pipe").display(), "io: broken pipe");
  EXPECT_EQ(BridgeServerError::frame_too_large(4194305).display(), "frame too large: 4194305");
  EXPECT_EQ(BridgeServerError::remote_closed().display(), "remote closed before frame complete");
  EXPECT_EQ(BridgeServerError::noise("x").display(), "noise transport: x");
  EXPECT_EQ(BridgeServerError::of(Kind::no_psk_matched).display(),
            "handshake rejected: no PSK matched the initiator");
  EXPECT_EQ(BridgeServerError::of(Kind::qr_psk_consumed).display(),
            "handshake rejected: QR PSK was already consumed by another peer");
  EXPECT_EQ((BridgeServerError{Kind::peer_revoked, "AB:CD:EF:01", 0}).display(),
            "handshake rejected: peer is revoked");
  EXPECT_EQ(BridgeServerError::malformed_json().display(), "malformed JSON frame");
  EXPECT_EQ(BridgeServerError::backend("outbound channel closed").display(),
            "backend error: outbound channel closed");
  EXPECT_EQ(BridgeServerError::of(Kind::engine_loading).display(), "engine still loading");
  EXPECT_EQ(BridgeServerError::of(Kind::too_many_paired_devices).display(),
            "too many paired devices on this desktop");
  EXPECT_EQ(BridgeServerError::of(Kind::not_your_request).display(),
            "request belongs to a different paired device");
  EXPECT_EQ(BridgeServerError::of(Kind::model_swap_in_flight).display(), "model swap already in flight");
  EXPECT_EQ(BridgeServerError::of(Kind::model_swap_in_flight).code(), "model_swap_in_flight");
}

// Any valid JSON that isn't an object of type "__chunk" comes back as the very same text, even a
// bare number or the string "__chunk". Judging whether it is a usable message is left to the later
// header read.
TEST(ChunkAssembler, PassesOrdinaryFramesThroughAndRefusesWhatIsNotJson) {
  ChunkAssembler a;
  for (std::string_view text : {R"({"type":"list_models","request_id":"r1"})", "[1,2]", "5", R"("__chunk")",
                                R"({"type":5})", R"({"request_id":"x"})"}) {
    auto r = a.accept(text);
    ASSERT_TRUE(r && *r) << text;
    EXPECT_EQ(**r, text);
  }
  // 200 nested arrays are well-formed JSON, yet they are refused as malformed, so the depth
  // accepted has a limit below that.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (std::string_view text :
       std::vector<std::string_view>{"", "not json", "{\"type\":\"x\"", "{\"a\":\"\xff\"}", deep}) {
    auto r = a.accept(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, Kind::malformed_json);
  }
}

// The set "keep" is opened first and finished last, so each refusal in between has to leave its
// stored piece alone.
TEST(ChunkAssembler, RefusesBrokenPartsWithoutTouchingOtherSets) {
  ChunkAssembler a;
  ASSERT_TRUE(a.accept(part("keep", 0, 2, "AAAA")));
  struct Case {
    const char* why;
    // The limits are probed just outside: a total may be 1 to 128, and an index must be below its
    // total, so 3 of 3 is out. The last case passes the envelope checks and fails only when its
    // single piece completes the set and "Zg=", short of one padding character, is decoded.
    std::string text;
  } cases[] = {
      {"total 0", part("x", 0, 0, "")},
      {"total 129", part("x", 0, 129, "")},
      {"index = total", part("x", 3, 3, "")},
      {"no chunk_id", R"({"type":"__chunk","index":0,"total":1,"data_b64":""})"},
      {"chunk_id number", R"({"type":"__chunk","chunk_id":1,"index":0,"total":1,"data_b64":""})"},
      {"negative index", R"({"type":"__chunk","chunk_id":"x","index":-1,"total":1,"data_b64":""})"},
      {"fractional total", R"({"type":"__chunk","chunk_id":"x","index":0,"total":1.5,"data_b64":""})"},
      {"no data", R"({"type":"__chunk","chunk_id":"x","index":0,"total":1})"},
      {"data null", R"({"type":"__chunk","chunk_id":"x","index":0,"total":1,"data_b64":null})"},
      {"not base64", part("x", 0, 1, "Zg=")},
  };
  for (const auto& c : cases) {
    auto r = a.accept(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, Kind::malformed_json) << c.why;
  }
  // Only "keep" is left, so the set whose decoding failed was dropped too rather than left
  // waiting.
  EXPECT_EQ(a.sets_in_progress(), 1u);
  auto done = a.accept(part("keep", 1, 2, "AA=="));
  ASSERT_TRUE(done && *done);
  // "AAAA" decodes to three zero bytes and "AA==" to one. The explicit length is needed because a
  // plain C string would end at the first zero byte and compare as empty.
  EXPECT_EQ(**done, std::string("\0\0\0\0", 4));
}

// Pieces are joined by index, not by arrival, and each chunk id has a set of its own. Here A
// arrives as 2, 0, 0, 1 with B's two parts mixed in.
TEST(ChunkAssembler, CompletesSetsInAnyOrderAndInterleaved) {
  ChunkAssembler a;
  std::string frame_a = R"({"type":"generate","request_id":"a","prompt":"hello"})";
  std::string frame_b = R"({"type":"generate","request_id":"b"})";
  auto pa = pieces(frame_a, 3);
  auto pb = pieces(frame_b, 2);

  // A set of total 1 is complete on arrival and never shows up as waiting.
  auto single = a.accept(part("one", 0, 1, crypto::base64::encode(frame_b)));
  ASSERT_TRUE(single && *single);
  EXPECT_EQ(**single, frame_b);

  EXPECT_TRUE(waiting(a.accept(part("A", 2, 3, pa[2]))));
  EXPECT_TRUE(waiting(a.accept(part("B", 1, 2, pb[1]))));
  // The text isn't valid Base64, yet the part is accepted: decoding waits until the set is
  // complete. Had this piece not been replaced, joining set A would fail.
  EXPECT_TRUE(waiting(a.accept(part("A", 0, 3, "garbage-to-be-replaced"))));
  EXPECT_TRUE(waiting(a.accept(part("A", 0, 3, pa[0]))));  // a repeated index replaces
  EXPECT_EQ(a.sets_in_progress(), 2u);
  auto b = a.accept(part("B", 0, 2, pb[0]));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, frame_b);
  auto got = a.accept(part("A", 1, 3, pa[1]));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, frame_a);
  EXPECT_EQ(a.sets_in_progress(), 0u);
  EXPECT_EQ(a.stored_bytes(), 0u);
}

// A part that disagrees about the total discards the pieces already held, not just itself, because
// it is no longer clear which total is right. The 8 stored characters go with them.
TEST(ChunkAssembler, AMismatchedTotalDropsTheWholeSet) {
  ChunkAssembler a;
  ASSERT_TRUE(a.accept(part("s", 0, 3, "AAAA")));
  ASSERT_TRUE(a.accept(part("s", 1, 3, "AAAA")));
  auto r = a.accept(part("s", 2, 4, "AAAA"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::malformed_json);
  EXPECT_EQ(a.sets_in_progress(), 0u);
  EXPECT_EQ(a.stored_bytes(), 0u);
  // The id starts afresh: a part of total 3 no longer completes with the dropped pieces.
  EXPECT_TRUE(waiting(a.accept(part("s", 2, 3, "AAAA"))));
}

TEST(ChunkAssembler, LimitsTheJoinedTextAndTheDecodedFrame) {
  // 128 pieces of 65,536 characters join to exactly 8,388,608: accepted by the join, but they decode to
  // 6 MiB, more than one frame may hold.
  std::string piece(65536, 'A');
  {
    ChunkAssembler a;
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(a.accept(part("big", i, 128, piece)));
    auto r = a.accept(part("big", 127, 128, piece));
    ASSERT_FALSE(r);
    // The error carries the decoded size: 8,388,608 characters at 3 bytes for every 4 give
    // 6,291,456.
    EXPECT_EQ(r.error(), BridgeServerError::frame_too_large(6291456));
  }
  {
    ChunkAssembler a;
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(a.accept(part("big", i, 128, piece)));
    // One character more brings the joined text to 8,388,609. The error carries that length and
    // not a decoded one, so the join limit is applied before any decoding.
    auto r = a.accept(part("big", 127, 128, piece + "A"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BridgeServerError::frame_too_large(8388609));
    EXPECT_EQ(a.stored_bytes(), 0u);
  }
  // Exactly 4 MiB decoded is still a frame; one byte more is not.
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    ChunkAssembler a;
    // Both sizes encode to 5,592,408 characters and differ only in padding, two signs against one.
    // The length of the text can't tell them apart, so the 4 MiB limit has to be checked on the
    // decoded bytes.
    auto p = pieces(std::string(size, 'x'), 100);
    Result<std::optional<std::string>> r;
    // Only the last result is judged; the parts before it just wait. The 100 pieces stay under the
    // 128 a set may have.
    for (std::size_t i = 0; i < p.size(); ++i) r = a.accept(part("f", i, p.size(), p[i]));
    if (size == 4194304) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->size(), size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BridgeServerError::frame_too_large(size));
    }
  }
}

// Two separate limits are tried: a count of 8 unfinished sets, and a sum over the stored text of
// all sets. A new id beyond the count is malformed, while text beyond the sum is too large.
TEST(ChunkAssembler, BoundsSetsInProgressAndStoredBytes) {
  ChunkAssembler a;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.accept(part("set" + std::to_string(i), 0, 2, "AAAA")));
  auto ninth = a.accept(part("set8", 0, 2, "AAAA"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().kind, Kind::malformed_json);
  // A part of a set already in progress is still taken.
  EXPECT_TRUE(a.accept(part("set0", 0, 2, "AAAA")));

  ChunkAssembler b;
  // Seven pieces of 2,097,153 characters store 14,680,071 and are accepted; an eighth would make
  // 16,777,224, just over 16 MiB. It belongs to the eighth set, which the count still allows, so
  // the refusal can only come from the bytes.
  std::string piece(2 * 1024 * 1024 + 1, 'A');
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.accept(part(fmt::format("s{}", i), 0, 2, piece)));
  EXPECT_EQ(b.stored_bytes(), 7 * piece.size());
  auto over = b.accept(part("s7", 0, 2, piece));
  ASSERT_FALSE(over);
  // The error reports the sum that would have been reached, not the size of the refused piece.
  EXPECT_EQ(over.error(), BridgeServerError::frame_too_large(8 * piece.size()));
  // Replacing a piece counts only the difference.
  EXPECT_TRUE(b.accept(part("s0", 0, 2, piece)));
  // The new piece is as long as the old one, so the difference is 0. Adding it before taking the
  // old one off would go over the limit and refuse a harmless repeat.
  EXPECT_EQ(b.stored_bytes(), 7 * piece.size());
}

// The limit is 200 bytes, not characters, and a character that crosses it is dropped whole, so the
// excerpt stays valid UTF-8.
TEST(Excerpt200, CutsOnlyBetweenCharacters) {
  EXPECT_EQ(excerpt_200("short"), "short");
  std::string exact(200, 'a');
  EXPECT_EQ(excerpt_200(exact), exact);
  std::string text(199, 'a');
  text += "\xc3\xa9";  // é, two bytes, ending at byte 201
  EXPECT_EQ(excerpt_200(text), std::string(199, 'a'));
  // The euro sign takes bytes 199 to 201. Cutting at 200 would keep two of its three bytes, so the
  // excerpt ends at 198.
  std::string euro = std::string(198, 'b') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(excerpt_200(euro), std::string(198, 'b'));
}

// A missing request id and a null one both read as none, but one of another type refuses the whole
// header. The type is required and must be a string; unknown keys are ignored.
TEST(EnvelopeHeader, ReadsTypeAndOptionalRequestId) {
  auto read = [](std::string_view text) { return EnvelopeHeader::read(nlohmann::json::parse(text)); };
  auto h = read(R"({"type":"list_models"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, "list_models");
  EXPECT_FALSE(h->request_id);
  h = read(R"({"type":"cancel","request_id":null,"other":1})");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->request_id);
  h = read(R"({"request_id":"r","type":"x"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->request_id, "r");
  for (std::string_view bad :
       {R"({"request_id":"r"})", R"({"type":5})", R"({"type":"generate","request_id":7})", R"({"type":null})",
        "[]", R"("list_models")"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(SerializeFrame, RefusesTextThatIsNotUtf8AndMessagesTooLongForOneFrame) {
  // The keys come out sorted because nlohmann::json keeps its object keys in order, so equal
  // messages give equal bytes.
  EXPECT_EQ(serialize_frame(nlohmann::json{{"b", 1}, {"a", "x"}}), std::string(R"({"a":"x","b":1})"));
  // These are the first two bytes of a three-byte character. The library's dump() throws on such
  // text by default, so it has to surface as an error value here.
  auto bad = serialize_frame(nlohmann::json{{"token", "\xe2\x82"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::malformed_json);
  // {"t":"..."} is 8 bytes around the text.
  EXPECT_TRUE(serialize_frame(nlohmann::json{{"t", std::string(65519 - 8, 'x')}}));
  // 8 + 65,512 makes 65,520 bytes, one more than the largest message accepted above.
  auto big = serialize_frame(nlohmann::json{{"t", std::string(65520 - 8, 'x')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), BridgeServerError::frame_too_large(65520));
}

// Serialising comes before queuing, so a message that is too long or not UTF-8 is refused without
// taking a place. A null value is kept as null rather than left out.
TEST(PushJson, QueuesCompactBytesAndReportsAClosedOrOversizedQueue) {
  auto [tx, rx] = runtime::make_channel<std::string>(kOutboundCapacity);
  auto r = testing::run_coro(push_json(tx, nlohmann::json{{"type", "x"}, {"request_id", nullptr}}));
  EXPECT_TRUE(r);
  EXPECT_EQ(rx.try_receive(), std::string(R"({"request_id":null,"type":"x"})"));

  auto big = testing::run_coro(push_json(tx, nlohmann::json{{"t", std::string(70000, 'x')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Kind::frame_too_large);
  EXPECT_EQ(offer_json(tx, nlohmann::json{{"t", std::string(70000, 'x')}}).error().kind,
            Kind::frame_too_large);
  // Neither refused message, pushed or offered, left anything in the queue.
  EXPECT_EQ(rx.size(), 0u);
  auto bad = testing::run_coro(push_json(tx, nlohmann::json("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BridgeServerError::malformed_json());

  rx.close();
  auto closed = testing::run_coro(push_json(tx, nlohmann::json{{"type", "x"}}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "backend error: outbound channel closed");
}

// The two ways of sending differ only when the queue is full: offer_json fails at once and the
// message is lost, push_json suspends until a place is free.
TEST(PushJson, WaitsForRoomWhileAnOfferIsDropped) {
  auto [tx, rx] = runtime::make_channel<std::string>(1);
  ASSERT_TRUE(offer_json(tx, nlohmann::json{{"n", 1}}));
  auto dropped = offer_json(tx, nlohmann::json{{"n", 2}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text, "outbound channel full");

  boost::asio::io_context ctx;
  bool pushed = false;
  boost::asio::co_spawn(ctx, push_json(tx, nlohmann::json{{"n", 3}}),
                        [&](std::exception_ptr, Result<> r) { pushed = r.has_value(); });
  // poll() runs what is ready and returns without blocking, so the suspended push can be observed;
  // run() would wait here for a place that only this thread can free.
  ctx.poll();
  EXPECT_FALSE(pushed);  // the queue is full
  EXPECT_EQ(rx.try_receive(), std::string(R"({"n":1})"));
  // A poll() that runs out of work leaves the context stopped, and a further poll() would then do
  // nothing until restart().
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(rx.try_receive(), std::string(R"({"n":3})"));
  rx.close();
  EXPECT_EQ(offer_json(tx, nlohmann::json{{"n", 4}}).error().text, "outbound channel closed");
}

// A broadcast has no single caller to answer, so a message that can't be sent gives an empty
// result instead of an error.
TEST(BroadcastBytes, SkipsAnOversizedBroadcastWithAWarning) {
  testing::LogCapture logs;
  EXPECT_EQ(broadcast_bytes(nlohmann::json{{"type", "engine_status"}}),
            std::string(R"({"type":"engine_status"})"));
  EXPECT_FALSE(
      broadcast_bytes(nlohmann::json{{"type", "models_changed"}, {"list", std::string(70000, 'm')}}));
  EXPECT_FALSE(broadcast_bytes(nlohmann::json{{"type", "\xff"}}));
  // Both refused broadcasts return nothing, but only the oversized one logs this warning, with its
  // type; the one that isn't UTF-8 doesn't count here.
  auto warned = logs.with_message("bridge: broadcast too large for one frame; skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(testing::LogCapture::field(warned[0], "type"), "models_changed");
}

// The keys follow a fixed order, not the alphabetical one a plain nlohmann::json would give, where
// "downloaded" comes before "id". Optional fields that are unset are left out, not written as
// null.
TEST(InstallPayloads, KeepTheirOrderAndLeaveOutAMissingStage) {
  EXPECT_EQ((LocalInstallProgress{"m1", 10, 100, std::nullopt}).to_json().dump(),
            R"({"id":"m1","downloaded":10,"total":100})");
  EXPECT_EQ((LocalInstallProgress{"m1", 10, 100, "verifying"}).to_json().dump(),
            R"({"id":"m1","downloaded":10,"total":100,"stage":"verifying"})");
  EXPECT_EQ((LocalInstallFailed{"m1", "network"}).to_json().dump(), R"({"id":"m1","reason":"network"})");
  EXPECT_EQ((LocalInstallFailed{"c-1-2", "network", "rate_limited", 30, "link_expired", "A · a.safetensors"}).to_json().dump(),
            R"({"id":"c-1-2","reason":"network","failure_class":"rate_limited","retry_after_secs":30,)"
            R"("cause":"link_expired","name":"A · a.safetensors"})");
}

}  // namespace
}  // namespace quorva::network::bridge::framing
