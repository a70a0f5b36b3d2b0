#include "web/blocking_channel.h"

#include <array>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>

#include "web/http_date.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Most bytes of small pieces joined into one before a send.
constexpr size_t kJoinPiecesBytes = 2048;

// Bytes moved into `pieces` from a buffer sequence, skipping empty ones;
// the count of pieces.
template <class ConstBuffers>
size_t GatherPieces(const ConstBuffers& buffers,
                    platform::SendPiece (&pieces)[platform::kMaxSendPieces]) {
  size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) &&
       count < platform::kMaxSendPieces;
       ++it) {
    const asio::const_buffer b = *it;
    if (b.size() == 0) continue;
    pieces[count++] = {b.data(), b.size()};
  }
  return count;
}

}  // namespace

void AddCommonFields(http::fields& fields) {
  if (fields.find(http::field::date) == fields.end()) {
    fields.set(http::field::date, HttpDateNow());
  }
  if (fields.find("X-Content-Type-Options") == fields.end()) {
    fields.set("X-Content-Type-Options", "nosniff");
  }
}

void FinishResponse(HttpResponse& response, unsigned version, bool keep_alive) {
  response.version(version);
  response.keep_alive(keep_alive);
  AddCommonFields(response.base());
  PreparePayload(response);
}

// Without `wait` a write that finds no room fails with would_block; with
// it, it waits for room up to the write deadline, as a stream's writes do,
// with the connection in the line of waiting connections meanwhile (it may
// give way).
struct BlockingChannel::DescriptorWriter {
  BlockingChannel& channel;
  bool wait;

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    platform::SendPiece pieces[platform::kMaxSendPieces];
    size_t count = GatherPieces(buffers, pieces);
    ec = {};
    if (count == 0) return 0;
    // A head comes as one small piece a field: copied into one, it costs
    // the system one piece instead of a dozen.
    char joined[kJoinPiecesBytes];
    if (count > 2) {
      size_t size = 0;
      for (size_t i = 0; i < count; ++i) size += pieces[i].size;
      if (size <= sizeof joined) {
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
          std::memcpy(joined + at, pieces[i].data, pieces[i].size);
          at += pieces[i].size;
        }
        pieces[0] = {joined, size};
        count = 1;
      }
    }
    return channel.Send(pieces, count, wait, ec);
  }
  // The throwing form the stream concept asks for; never called here.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

size_t BlockingChannel::Send(const platform::SendPiece* pieces, size_t count,
                             bool wait, error_code& ec) {
  const auto deadline = Clock::now() + write_timeout_;
  bool waiting = false;
  while (true) {
    std::chrono::milliseconds left{0};
    if (waiting) {
      left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    }
    const platform::SocketIo sent =
        platform::SendSome(fd_, pieces, count, left);
    if (sent.outcome == platform::SocketIo::Outcome::kDone) {
      if (waiting) waits_.StopAwaitingRoom();
      return sent.bytes;
    }
    if (sent.outcome == platform::SocketIo::Outcome::kFailed) {
      if (waiting) waits_.StopAwaitingRoom();
      ec = error_code(sent.error, boost::system::system_category());
      return 0;
    }
    if (!wait) {
      ec = asio::error::would_block;
      return 0;
    }
    if (waits_.GaveWay() || (waiting && Clock::now() >= deadline)) {
      if (waiting) waits_.StopAwaitingRoom();
      ec = asio::error::timed_out;
      return 0;
    }
    if (!waiting) {
      waits_.AwaitRoom();
      waiting = true;
    }
  }
}

template <class ConstBuffers>
bool BlockingChannel::WriteAll(const ConstBuffers& buffers) {
  beast::error_code ec;
  DescriptorWriter writer{*this, /*wait=*/true};
  asio::write(writer, buffers, ec);
  return Check(ec);
}

bool BlockingChannel::WriteResponse(HttpResponse& response) {
  if (failed()) return false;
  FinishResponse(response, version_, keep_alive_);
  if (head_only_) response.body().clear();  // Content-Length stays
  pending_.emplace(std::move(response));
  DescriptorWriter writer{*this, /*wait=*/false};
  while (!pending_->serializer.is_done()) {
    beast::error_code ec;
    http::write_some(writer, pending_->serializer, ec);
    if (ec == asio::error::would_block) return true;  // the rest is pending
    if (ec) {
      pending_.reset();
      return Check(ec);
    }
  }
  pending_.reset();
  return true;
}

bool BlockingChannel::StartChunked(HttpResponseHead& head) {
  if (failed()) return false;
  head.version(version_);
  if (version_ >= 11) {
    head.chunked(true);
    head.keep_alive(keep_alive_);
  } else {
    // HTTP/1.0 knows no chunks: the body runs until the connection closes.
    raw_stream_ = true;
    keep_alive_ = false;
    head.keep_alive(false);
  }
  AddCommonFields(head.base());
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  DescriptorWriter writer{*this, /*wait=*/true};
  http::write_header(writer, serializer, ec);
  return Check(ec);
}

bool BlockingChannel::WriteChunk(std::string_view data) {
  if (failed()) return false;
  if (data.empty()) return true;  // an empty chunk would end the body
  if (raw_stream_) return WriteAll(asio::buffer(data.data(), data.size()));
  char size_line[24];
  const int n =
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  const std::array<asio::const_buffer, 3> buffers = {
      asio::buffer(size_line, static_cast<size_t>(n)),
      asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
  return WriteAll(buffers);
}

bool BlockingChannel::WriteChunkParts(std::string_view head,
                                      std::string_view data) {
  if (failed()) return false;
  const size_t size = head.size() + data.size();
  if (size == 0) return true;
  if (raw_stream_) {
    const std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(head.data(), head.size()),
        asio::buffer(data.data(), data.size())};
    return WriteAll(buffers);
  }
  char size_line[24];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
  const std::array<asio::const_buffer, 4> buffers = {
      asio::buffer(size_line, static_cast<size_t>(n)),
      asio::buffer(head.data(), head.size()),
      asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
  return WriteAll(buffers);
}

bool BlockingChannel::EndChunked() {
  if (failed()) return false;
  if (raw_stream_) return true;
  return WriteAll(asio::buffer("0\r\n\r\n", 5));
}

bool BlockingChannel::WriteRaw(std::string_view text) {
  return WriteAll(asio::buffer(text.data(), text.size()));
}

}  // namespace web
