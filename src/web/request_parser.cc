#include "web/request_parser.h"

#include <algorithm>
#include <string>

namespace web {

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
  // Doubling keeps the number of copies small; an announced length caps
  // the growth, so a body that arrives whole is stored in exactly its size.
  size_t want = std::max(need, body.capacity() * 2);
  if (declared_ && *declared_ >= need) {
    want = std::min<uint64_t>(want, *declared_);
  }
  if (!hold_.Add(want - body_held_)) return false;
  // A fresh string of exactly `want` bytes: growing in place might round
  // the storage up past what was charged.
  std::string grown;
  grown.reserve(want);
  grown.append(body);
  body.swap(grown);
  grown = std::string();
  // The library may round the storage up; hold that too when it can.
  const size_t got = body.capacity();
  if (got > want && hold_.Add(got - want)) want = got;
  body_held_ = want;
  return true;
}

size_t RequestParser::on_body_impl(boost::beast::string_view data,
                                   boost::beast::error_code& ec) {
  std::string& body = request_.body();
  if (!ReserveBody(body.size() + data.size())) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body.append(data.data(), data.size());
  ec = {};
  return data.size();
}

}  // namespace web
