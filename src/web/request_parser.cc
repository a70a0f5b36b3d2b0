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
