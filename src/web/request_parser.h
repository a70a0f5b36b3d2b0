// The listener's request parser: reads one request into an HttpRequest
// and holds everything it keeps (the target, each header field, the body as
// its bytes arrive) on the connection's memory charge, so parsed requests
// count against the request memory budget as the read buffer does.
//
// Beyond the parser's own checks it refuses, with http::error::header_limit
// (answered 431), a head of more than `max_fields` fields (trailer fields
// count too) and a field whose name or value is too long to store. When the
// charge cannot grant what a field or a piece of body needs, parsing stops
// with http::error::buffer_overflow and the charge reports refused().
//
// The body is charged byte for byte as it arrives, never ahead of it. An
// announced length (Content-Length) gets its storage in one piece, so the
// body is never copied as it grows; the pages of that storage become
// resident only as bytes are written into them. A chunked body's storage
// doubles as it fills.
//
// Thread safety: one parser and its RequestHold belong to one connection,
// used by one thread at a time.
#ifndef WEB_REQUEST_PARSER_H_
#define WEB_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "web/http.h"
#include "web/memory_budget.h"

namespace web {

// What one request holds on its connection's charge; dropped when the hold
// is destroyed (after the request has been answered and destroyed).
class RequestHold {
 public:
  explicit RequestHold(ConnectionCharge& charge) : charge_(charge) {}
  ~RequestHold() { charge_.Drop(held_); }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

  // False (and nothing held) when the charge cannot grant `n` more bytes.
  bool Add(size_t n) {
    if (!charge_.Hold(n)) return false;
    held_ += n;
    return true;
  }
  void Drop(size_t n) {
    charge_.Drop(n);
    held_ -= n;
  }
  size_t held() const { return held_; }

 private:
  ConnectionCharge& charge_;
  size_t held_ = 0;
};

class RequestParser : public http::basic_parser<true> {
 public:
  // What a stored field costs beyond its name and value (the fields
  // container's element and its links).
  static constexpr size_t kFieldOverhead = 64;
  // The longest field name or value the fields container stores.
  static constexpr size_t kMaxFieldPart = 65535 - 2;

  RequestParser(RequestHold& hold, size_t max_fields)
      : hold_(hold), max_fields_(max_fields) {}

  HttpRequest& get() { return request_; }
  const HttpRequest& get() const { return request_; }
  // Moves the request out; its bytes stay on the hold.
  HttpRequest release() { return std::move(request_); }
  // Of the hold, the part that the body's bytes take.
  size_t body_held() const { return body_held_; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body,
                      boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  // Grows the body's storage to hold `need` bytes; false when it cannot.
  bool ReserveBody(size_t need);

  RequestHold& hold_;
  const size_t max_fields_;
  HttpRequest request_;
  size_t fields_ = 0;
  size_t body_held_ = 0;
  std::optional<uint64_t> declared_;  // the announced body length
};

}  // namespace web

#endif  // WEB_REQUEST_PARSER_H_
