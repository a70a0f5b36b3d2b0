#include "web/request_parser.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace web {

size_t RequestParser::put(boost::asio::const_buffer buffer,
                          boost::beast::error_code& ec) {
  if (is_header_done()) return basic_parser::put(buffer, ec);
  ScanHead(buffer, ec);
  if (ec) return 0;
  const size_t used = basic_parser::put(buffer, ec);
  head_consumed_ += used;
  return used;
}

void RequestParser::ScanHead(boost::asio::const_buffer buffer,
                             boost::beast::error_code& ec) {
  ec = {};
  // What the library has not used comes again, so `buffer` starts at byte
  // head_consumed_ of the head; the walk goes on from byte head_scanned_,
  // never before it.
  const char* const data = static_cast<const char*>(buffer.data());
  const size_t end = head_consumed_ + buffer.size();
  while (scan_ != HeadScan::kDone && head_scanned_ < end) {
    const char c = data[head_scanned_ - head_consumed_];
    switch (scan_) {
      case HeadScan::kInLine: {
        const void* lf = std::memchr(data + (head_scanned_ - head_consumed_),
                                     '\n', end - head_scanned_);
        if (!lf) {
          head_scanned_ = end;
          continue;
        }
        head_scanned_ =
            static_cast<size_t>(static_cast<const char*>(lf) - data) +
            head_consumed_;
        scan_ = HeadScan::kLineStart;
        break;
      }
      case HeadScan::kLineStart:
        if (c == ' ' || c == '\t') {
          ec = http::error::bad_value;  // a folded line
          return;
        }
        scan_ = c == '\r'   ? HeadScan::kLineStartCr
                : c == '\n' ? HeadScan::kLineStart
                            : HeadScan::kInLine;
        break;
      case HeadScan::kLineStartCr:
        // CR LF at the start of a line: the empty line that ends the head.
        scan_ = c == '\n' ? HeadScan::kDone : HeadScan::kInLine;
        break;
      case HeadScan::kDone:
        break;
    }
    ++head_scanned_;
  }
  // Once the head is over the limit, whatever its end, it is refused
  // without waiting for the rest.
  if (head_scanned_ > max_head_bytes_) ec = http::error::header_limit;
}

void RequestParser::NoteCodings(boost::beast::string_view value) {
  codings_seen_ = true;
  // A comma-separated list; empty elements do not count.
  while (!value.empty()) {
    const size_t comma = std::min(value.find(','), value.size());
    boost::beast::string_view coding = value.substr(0, comma);
    value.remove_prefix(std::min(comma + 1, value.size()));
    while (!coding.empty() &&
           (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (coding.empty()) continue;
    last_is_chunked_ = boost::beast::iequals(coding, "chunked");
    if (last_is_chunked_) {
      ++chunked_codings_;
    } else {
      other_codings_ = true;
    }
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  ec = {};
  if (!codings_seen_) return;
  // Only `chunked` alone frames a body this side reads. Anything else
  // leaves where the body ends to guesswork (the library would take a body
  // whose codings do not end in `chunked` to be absent, and read it as the
  // next request), and so do a Content-Length beside it and an HTTP/1.0
  // request, whose framing knows no codings.
  if (chunked_codings_ != 1 || other_codings_ || !last_is_chunked_ ||
      content_length() || request_.version() < 11) {
    ec = http::error::bad_transfer_encoding;
  }
}

void RequestParser::on_request_impl(http::verb method,
                                    boost::beast::string_view method_str,
                                    boost::beast::string_view target,
                                    int version, boost::beast::error_code& ec) {
  if (method_str.size() > kMaxFieldPart || target.size() > kMaxFieldPart) {
    ec = http::error::header_limit;
    return;
  }
  if (!hold_.Add(kFieldOverhead + method_str.size() + target.size())) {
    ec = http::error::buffer_overflow;
    return;
  }
  request_.target(target);
  if (method != http::verb::unknown) {
    request_.method(method);
  } else {
    request_.method_string(method_str);
  }
  request_.version(version);
}

void RequestParser::on_field_impl(http::field name,
                                  boost::beast::string_view name_string,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  if (++fields_ > max_fields_ || name_string.size() > kMaxFieldPart ||
      value.size() > kMaxFieldPart) {
    ec = http::error::header_limit;
    return;
  }
  if (!hold_.Add(kFieldOverhead + name_string.size() + value.size())) {
    ec = http::error::buffer_overflow;
    return;
  }
  if (name == http::field::transfer_encoding && !is_header_done()) {
    NoteCodings(value);
  }
  request_.insert(name, name_string, value);
}

void RequestParser::on_body_init_impl(
    const boost::optional<std::uint64_t>& content_length,
    boost::beast::error_code& ec) {
  if (content_length) declared_ = *content_length;
  ec = {};
}

bool RequestParser::ReserveBody(size_t need) {
  std::string& body = request_.body();
  if (need <= body.capacity()) return true;
  try {
    if (declared_ && *declared_ >= need && *declared_ <= body.max_size()) {
      // Storage for the whole announced body at once, so it is never
      // copied; its pages are only touched (made resident) as bytes arrive
      // and are charged.
      body.reserve(static_cast<size_t>(*declared_));
    } else {
      body.reserve(std::max(need, body.capacity() * 2));
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

size_t RequestParser::on_body_impl(boost::beast::string_view data,
                                   boost::beast::error_code& ec) {
  std::string& body = request_.body();
  // Charged as they arrive: an announced length holds nothing by itself.
  if (!hold_.Add(data.size())) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body_held_ += data.size();
  if (!ReserveBody(body.size() + data.size())) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body.append(data.data(), data.size());
  ec = {};
  return data.size();
}

}  // namespace web
