#include "web/grpc_web.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/memory.h"
#include "web/base64.h"
#include "web/failure_report.h"
#include "web/message_cost.h"

namespace web {
namespace {

constexpr std::string_view kGrpcWebPrefix = "application/grpc-web";
constexpr std::string_view kGrpcWebTextPrefix = "application/grpc-web-text";
constexpr std::string_view kUnmarshalPrefix =
    "grpc: error unmarshalling request: ";

GrpcStatus Internal(std::string message) {
  return {GrpcCode::kInternal, std::move(message)};
}

GrpcStatus TooLarge(size_t size) {
  return {GrpcCode::kResourceExhausted,
          "grpc: received message larger than max (" + std::to_string(size) +
              " vs. " + std::to_string(kMaxRequestMessageBytes) + ")"};
}

// The status for a path that names no registered method, worded after what
// is wrong with it.
GrpcStatus UnknownMethod(std::string_view path) {
  std::string_view rest = path;
  if (rest.empty() || rest[0] != '/') {
    return {GrpcCode::kUnimplemented,
            "malformed method name: \"" + std::string(path) + "\""};
  }
  rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 ||
      slash + 1 == rest.size()) {
    return {GrpcCode::kUnimplemented,
            "malformed method name: \"" + std::string(path) + "\""};
  }
  return {GrpcCode::kUnimplemented,
          "unknown method " + std::string(rest.substr(slash + 1)) +
              " for service " + std::string(rest.substr(0, slash))};
}

// The path of the target, also of an absolute-form one.
std::string_view PathOf(const http::request_header<>& request) {
  std::string_view target = request.target();
  if (const auto authority = TargetAuthority(target)) {
    target =
        target.substr(authority->data() + authority->size() - target.data());
    if (target.empty() || target[0] != '/') return "/";
  }
  return target.substr(0, target.find('?'));
}

// Response head shared by every bridged answer: status 200, the framing's
// content type, the caller's extra fields, "Vary: Origin" and the list of
// exposed header names.
void FillHead(Framing framing, const http::fields& extra,
              http::header<false>& head, unsigned version) {
  head.version(version);
  head.result(http::status::ok);
  for (const auto& field : extra) {
    head.insert(field.name_string(), field.value());
  }
  // The head is new: each field goes in once, with no look for another.
  head.insert(http::field::content_type, framing == Framing::kText
                                             ? "application/grpc-web-text+proto"
                                             : "application/grpc-web+proto");
  head.insert(http::field::vary, "Origin");
  std::string names;
  names.reserve(128);
  for (const auto& field : head) {
    if (!names.empty()) names += ", ";
    names.append(field.name_string());
  }
  head.insert(http::field::access_control_expose_headers, names);
}

// Sends a whole response body made of `frames` (already framed bytes).
void WriteWhole(const http::request_header<>& request, Framing framing,
                const http::fields& extra, std::string frames,
                ResponseChannel& out) {
  HttpResponse response;
  FillHead(framing, extra, response.base(), request.version());
  if (framing == Framing::kText) {
    response.body() = Base64Encode(frames);
  } else {
    response.body() = std::move(frames);
  }
  out.WriteResponse(response);
}

// The stream sender of one server-streaming call. Sends are serialised here
// as well, so a misbehaving caller cannot interleave two frames; once the
// call has ended, or a write failed, every send fails.
class StreamWriter : public ServerWriter {
 public:
  StreamWriter(Framing framing, ResponseChannel& out)
      : framing_(framing), out_(out) {}

  bool Send(const google::protobuf::Message& message) override {
    if (message.ByteSizeLong() > kMaxResponseMessageBytes) return false;
    std::string payload;
    if (!message.SerializeToString(&payload)) return false;
    return SendSerialized(payload);
  }

  bool SendSerialized(std::string_view payload) override {
    if (payload.size() > kMaxResponseMessageBytes) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (framing_ == Framing::kBinary && payload.size() > kCopyLimit) {
      // A large message goes out as it lies, in one chunk with its frame
      // header, rather than copied behind the header first.
      const auto n = static_cast<uint32_t>(payload.size());
      const char head[kFrameHeaderBytes] = {
          0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
      const bool ok = out_.WriteChunkParts(
          std::string_view(head, kFrameHeaderBytes), payload);
      if (!ok) closed_ = true;
      return ok;
    }
    const bool ok = WriteFrame(0, payload);
    if (frame_.capacity() > kCopyLimit) {
      // Not kept for the rest of the call.
      std::string().swap(frame_);
      std::string().swap(text_);
    }
    return ok;
  }

  // Writes the trailer frame and the end of the body; no send succeeds after.
  void Finish(const GrpcStatus& status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    std::string trailer;
    AppendTrailerFrame(status, &trailer);
    if (WriteChunk(trailer)) out_.EndChunked();
    closed_ = true;
  }

 private:
  bool WriteFrame(uint8_t flag, std::string_view payload) {
    frame_.clear();
    AppendFrame(flag, payload, &frame_);
    return WriteChunk(frame_);
  }
  bool WriteChunk(std::string_view bytes) {
    bool ok;
    if (framing_ == Framing::kText) {
      // Each frame is encoded on its own, padding included, so the client
      // can decode every chunk as soon as it arrives.
      text_.clear();
      Base64Append(bytes, &text_);
      ok = out_.WriteChunk(text_);
    } else {
      ok = out_.WriteChunk(bytes);
    }
    if (!ok) closed_ = true;
    return ok;
  }

  // Frames above this are not copied into (or kept in) the writer's buffer.
  static constexpr size_t kCopyLimit = 64 * 1024;

  const Framing framing_;
  ResponseChannel& out_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::string frame_;    // guarded by mu_
  std::string text_;     // guarded by mu_
};

// After a call whose decoded request took this much, the heap's free
// memory goes back to the system: such a message is made of many small
// blocks (a million paths, say), which the heap keeps once freed.
constexpr size_t kReleaseAfterBytes = 4 << 20;

// Estimates of decoded requests up to this size are charged as they are;
// larger ones are settled to what the parsed message holds.
constexpr size_t kMeasureAboveBytes = 1 << 10;

// What the bridge charges to a call for the request's decoded forms; given
// back when the bridge is done with the call, after which the heap is
// trimmed if the call took much.
class DecodeCharge {
 public:
  explicit DecodeCharge(CallContext& ctx) : ctx_(ctx) {}
  ~DecodeCharge() {
    ctx_.Uncharge(held_);
    if (peak_ >= kReleaseAfterBytes) platform::ReleaseFreedMemory();
  }
  DecodeCharge(const DecodeCharge&) = delete;
  DecodeCharge& operator=(const DecodeCharge&) = delete;

  bool Take(size_t bytes) {
    if (!ctx_.Charge(bytes)) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void Give(size_t bytes) {
    bytes = std::min(bytes, held_);
    ctx_.Uncharge(bytes);
    held_ -= bytes;
  }

 private:
  CallContext& ctx_;
  size_t held_ = 0;
  size_t peak_ = 0;
};

}  // namespace

bool IsGrpcWebRequest(const http::request_header<>& request) {
  if (request.method() != http::verb::post) return false;
  // Beast maps only the exact, upper-case method text to verb::post.
  auto it = request.find(http::field::content_type);
  if (it == request.end()) return false;
  return it->value().starts_with(kGrpcWebPrefix);
}

Framing FramingOf(const http::request_header<>& request) {
  auto it = request.find(http::field::content_type);
  if (it != request.end() && it->value().starts_with(kGrpcWebTextPrefix)) {
    return Framing::kText;
  }
  return Framing::kBinary;
}

size_t MaxBodyBytes(Framing framing) {
  return framing == Framing::kText ? kMaxTextBodyBytes : kMaxBinaryBodyBytes;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void AppendFrame(uint8_t flag, std::string_view payload, std::string* out) {
  const auto n = static_cast<uint32_t>(payload.size());
  const char head[kFrameHeaderBytes] = {
      static_cast<char>(flag), static_cast<char>(n >> 24),
      static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  out->append(head, kFrameHeaderBytes);
  out->append(payload);
}

void AppendTrailerFrame(const GrpcStatus& status, std::string* out) {
  std::string lines = "grpc-status: ";
  lines += std::to_string(static_cast<int>(status.code));
  lines += "\r\ngrpc-message: ";
  lines += PercentEncode(status.message);
  lines += "\r\n";
  AppendFrame(0x80, lines, out);
}

tl::expected<std::string_view, GrpcStatus> DecodeRequestMessage(
    std::string_view body, Framing framing, std::string* scratch) {
  if (framing == Framing::kText) {
    auto decoded = Base64Decode(body);
    if (!decoded) {
      return tl::unexpected(
          Internal(std::string(kUnmarshalPrefix) + decoded.error().text()));
    }
    *scratch = std::move(*decoded);
    body = *scratch;
  }
  if (body.size() < kFrameHeaderBytes) {
    return tl::unexpected(Internal(
        std::string(kUnmarshalPrefix) +
        (body.empty() ? std::string("request body holds no message frame")
                      : "frame header truncated: " +
                            std::to_string(body.size()) + " of 5 bytes")));
  }
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  if (p[0] != 0) {
    char flag[8];
    std::snprintf(flag, sizeof flag, "0x%02x", p[0]);
    return tl::unexpected(Internal(
        std::string(kUnmarshalPrefix) + "unsupported frame flag " + flag +
        (p[0] & 1 ? " (compressed messages are not accepted)" : "")));
  }
  const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) |
                        (size_t{p[3]} << 8) | size_t{p[4]};
  if (length > kMaxRequestMessageBytes) return tl::unexpected(TooLarge(length));
  const size_t available = body.size() - kFrameHeaderBytes;
  if (length > available) {
    return tl::unexpected(Internal(std::string(kUnmarshalPrefix) +
                                   "frame declares " + std::to_string(length) +
                                   " bytes but only " +
                                   std::to_string(available) + " follow"));
  }
  if (length < available) {
    return tl::unexpected(Internal(std::string(kUnmarshalPrefix) +
                                   std::to_string(available - length) +
                                   " bytes follow the message frame"));
  }
  return body.substr(kFrameHeaderBytes, length);
}

GrpcStatus OversizedBodyStatus(Framing framing, uint64_t declared) {
  if (declared == 0) {
    return {GrpcCode::kResourceExhausted,
            "grpc: request body larger than max (over " +
                std::to_string(MaxBodyBytes(framing)) + " bytes)"};
  }
  // The message one frame of that body would hold. Text holds three bytes
  // in each four characters, but its last four may hold only one or two
  // (the padding says, and it has not been read): the smallest message is
  // named, the real one or at most two bytes under it.
  const uint64_t frame_bytes = framing == Framing::kText
                                   ? (declared < 4 ? 0 : declared / 4 * 3 - 2)
                                   : declared;
  const uint64_t message =
      frame_bytes > kFrameHeaderBytes ? frame_bytes - kFrameHeaderBytes : 0;
  return {GrpcCode::kResourceExhausted,
          "grpc: received message larger than max (" + std::to_string(message) +
              " vs. " + std::to_string(kMaxRequestMessageBytes) + ")"};
}

void GrpcWebBridge::ServeStatus(const http::request_header<>& request,
                                const http::fields& extra,
                                const GrpcStatus& status,
                                ResponseChannel& out) {
  std::string frames;
  AppendTrailerFrame(status, &frames);
  WriteWhole(request, FramingOf(request), extra, std::move(frames), out);
}

void GrpcWebBridge::Serve(HttpRequest& request, const http::fields& extra,
                          CallContext& ctx, ResponseChannel& out) const {
  const Framing framing = FramingOf(request);
  const std::string_view path = PathOf(request);
  const GrpcMethod* method = service_.Find(path);
  if (method == nullptr) {
    return ServeStatus(request, extra, UnknownMethod(path), out);
  }
  // Declared first, so that it is done last: after the decoded forms
  // below are gone.
  DecodeCharge charge(ctx);
  // Each decoded form is charged before it is made.
  const size_t text_bytes =
      framing == Framing::kText ? request.body().size() / 4 * 3 : 0;
  if (!charge.Take(text_bytes)) {
    return ServeStatus(request, extra,
                       BudgetExhausted("the decoded request text", text_bytes),
                       out);
  }
  std::string scratch;
  auto payload = DecodeRequestMessage(request.body(), framing, &scratch);
  if (!payload) return ServeStatus(request, extra, payload.error(), out);

  size_t message_bytes =
      EstimateParsedBytes(*method->request_prototype,
                          method->request_object_bytes, *payload);
  if (!charge.Take(message_bytes)) {
    return ServeStatus(request, extra,
                       BudgetExhausted("the decoded request", message_bytes),
                       out);
  }
  std::unique_ptr<google::protobuf::Message> message(
      method->request_prototype->New());
  if (!message->ParseFromArray(payload->data(),
                               static_cast<int>(payload->size()))) {
    return ServeStatus(request, extra,
                       Internal(std::string(kUnmarshalPrefix) +
                                "proto: cannot parse invalid wire-format data"),
                       out);
  }
  std::string().swap(scratch);
  charge.Give(text_bytes);
  // A stream may run for the life of the client: keep only the fields the
  // method knows.
  if (method->server_stream) message->DiscardUnknownFields();
  // From the estimate to what the message holds. A small one keeps its
  // estimate: it fits in any connection's allowance, and measuring it (a
  // walk over its fields) would cost more than the call.
  const size_t parsed_bytes =
      message_bytes <= kMeasureAboveBytes ? message_bytes
                                          : message->SpaceUsedLong();
  if (parsed_bytes < message_bytes) {
    charge.Give(message_bytes - parsed_bytes);
  } else if (!charge.Take(parsed_bytes - message_bytes)) {
    return ServeStatus(request, extra,
                       BudgetExhausted("the decoded request", parsed_bytes),
                       out);
  }

  if (method->unary) {
    std::unique_ptr<google::protobuf::Message> response(
        method->response_prototype->New());
    GrpcStatus status;
    try {
      status = method->unary(ctx, *message, *response);
    } catch (...) {
      ReportFailure("gRPC method " + std::string(path),
                    std::current_exception());
      status = Internal("internal failure in " + std::string(path));
    }
    if (status.code != GrpcCode::kOk) {
      return ServeStatus(request, extra, status, out);
    }
    std::string serialized;
    if (!response->SerializeToString(&serialized)) {
      return ServeStatus(request, extra,
                         Internal("grpc: error while marshaling response"),
                         out);
    }
    std::string frames;
    frames.reserve(serialized.size() + 64);
    AppendFrame(0, serialized, &frames);
    AppendTrailerFrame(status, &frames);
    return WriteWhole(request, framing, extra, std::move(frames), out);
  }

  // Server stream. It may run for the life of the client: keep only the
  // decoded message.
  if (!ctx.StartStream()) {
    return ServeStatus(request, extra,
                       {GrpcCode::kResourceExhausted,
                        "server busy: too many streams"},
                       out);
  }
  std::string().swap(request.body());
  ctx.RequestBodyReleased();
  // The head goes out before the handler runs, so the client sees the call
  // accepted before its first message.
  HttpResponseHead head;
  FillHead(framing, extra, head.base(), request.version());
  if (!out.StartChunked(head)) return;
  StreamWriter writer(framing, out);
  GrpcStatus status;
  try {
    status = method->server_stream(ctx, *message, writer);
  } catch (...) {
    ReportFailure("gRPC method " + std::string(path), std::current_exception());
    status = Internal("internal failure in " + std::string(path));
  }
  writer.Finish(status);
}

}  // namespace web
