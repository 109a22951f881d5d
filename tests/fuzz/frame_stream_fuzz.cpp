// area: network
// fuzz-options: -max_len=8388608
// A byte stream cut anywhere into reads, through the frame reader and the chunk assembler to the envelope.
// Input: one byte n, then n read sizes (1..256 bytes each, used in turn), then the stream itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "network/bridge/framing.hpp"
#include "network/bridge/transport/codec.hpp"
#include "fuzz_support.hpp"

namespace asio = boost::asio;
namespace framing = quorva::network::bridge::framing;
namespace codec = quorva::network::bridge::transport::codec;

namespace {

using quorva::fuzz::fail;

// A stream whose reads return the input in the given pieces, then end of file.
class CutStream {
 public:
  using executor_type = asio::any_io_executor;

  // Both spans are borrowed, so the input must outlive the stream.
  CutStream(executor_type ex, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts)
      : ex_(std::move(ex)), bytes_(bytes), cuts_(cuts) {}

  executor_type get_executor() const { return ex_; }

  template <class Buffer, class Token>
  auto async_read_some(const Buffer& buffer, Token&& token) {
    // The bytes are copied into the buffer as soon as the operation starts; only the completion is
    // deferred. The buffer is captured by value, but the memory it points to must stay valid.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          // The position never moves back, so each further read after the end gives eof again.
          if (pos_ >= bytes_.size()) {
            ec = asio::error::eof;
          } else {
            // The + 1 maps a byte of 0..255 to 1..256, so a cut never asks for an empty read. Cuts
            // {0, 255} give limits 1, 256, 1, 256 and so on; without cuts the limit is 4096.
            std::size_t cut = cuts_.empty() ? 4096 : std::size_t{cuts_[turn_++ % cuts_.size()]} + 1;
            n = std::min({cut, buffer.size(), bytes_.size() - pos_});
            std::copy_n(bytes_.data() + pos_, n, static_cast<std::uint8_t*>(buffer.data()));
            pos_ += n;
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          // Posted, not called in place: an asio handler must not run inside the function that
          // starts the operation.
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> cuts_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

// Reads frames until the reader reports an error, the loop's only normal way out. An exception
// would be swallowed by the detached spawn, but finished would stay false and the caller would
// fail the run.
asio::awaitable<void> drain(CutStream& stream, std::size_t input_size, bool& finished) {
  codec::FrameReader reader;
  framing::ChunkAssembler assembler;
  std::size_t frames = 0;
  while (true) {
    auto frame = co_await reader.read(stream);
    if (!frame) {
      using Kind = framing::BridgeServerError::Kind;
      const auto kind = frame.error().kind;
      // A cut-off stream and an oversized frame are the only errors arbitrary bytes may cause, and
      // the second must report a length above the limit.
      if (kind != Kind::remote_closed && kind != Kind::frame_too_large) fail("unexpected reader error");
      if (kind == Kind::frame_too_large && frame.error().length <= framing::kMaxFrameLen)
        fail("a frame within the limit was refused");
      finished = true;
      co_return;
    }
    // Every frame carries its 4-byte head, so no more frames than that can come out of the input.
    if (++frames > input_size / 4) fail("more frames than the input holds");
    // Views the frame's own storage, so it is valid only within this iteration.
    const std::string_view plaintext(reinterpret_cast<const char*>(frame->data()), frame->size());
    auto out = assembler.accept(plaintext);
    if (assembler.sets_in_progress() > framing::ChunkAssembler::kMaxSetsInProgress)
      fail("too many uploads in progress");
    if (assembler.stored_bytes() > framing::ChunkAssembler::kMaxStoredBytes) fail("too many bytes stored");
    if (assembler.sets_in_progress() == 0 && assembler.stored_bytes() != 0) fail("stored bytes leak");
    // The outer test is for an error, the inner one for a complete message. Neither an error nor
    // an unfinished set ends the loop.
    if (out && *out) {
      if (auto json = framing::parse_frame_json(**out)) (void)framing::EnvelopeHeader::read(*json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  if (size == 0) return 0;
  // Capped so the cuts never run past the input. Ten bytes starting with 2 give two cuts and seven
  // stream bytes; starting with 200 they give nine cuts and an empty stream.
  const std::size_t n_cuts = std::min<std::size_t>(data[0], size - 1);
  std::span<const std::uint8_t> cuts(data + 1, n_cuts);
  std::span<const std::uint8_t> bytes(data + 1 + n_cuts, size - 1 - n_cuts);
  asio::io_context io;
  CutStream stream(io.get_executor(), bytes, cuts);
  bool finished = false;
  asio::co_spawn(io, drain(stream, bytes.size(), finished), asio::detached);
  // Returns once no work is left, so the stream and flag on this stack outlive the coroutine.
  io.run();
  if (!finished) fail("the reader did not finish");
  return 0;
}
