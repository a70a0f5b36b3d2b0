// The listener's request parser: reads one request into an HttpRequest
// and holds everything it keeps (the target, each header field, the body as
// its bytes arrive) on the connection's memory charge, so parsed requests
// count against the request memory budget as the read buffer does.
//
// Beyond the parser's own checks it refuses, with http::error::header_limit
// (answered 431), a head of more than `max_fields` fields (trailer fields
// count too), a field whose name or value is too long to store, and a head
// longer than header_limit() bytes: the request line, the field lines and
// the empty line that ends the head, each with its CRLF, all count. A head
// of exactly that many bytes is read.
//
// It also refuses what would make the body's framing ambiguous, so that no
// body is ever read as the next request (each is answered 400 and the
// connection closed):
// - a header field line that starts with a space or tab (obsolete line
//   folding), with http::error::bad_value;
// - Transfer-Encoding unless its field lines, taken as one list, name
//   `chunked` exactly once and as the only coding; also in a request that
//   carries Content-Length too, or in an HTTP/1.0 request; with
//   http::error::bad_transfer_encoding.
// When the charge cannot grant what a field or a piece of body needs,
// parsing stops with http::error::buffer_overflow and the charge reports
// refused().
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
      : hold_(hold), max_fields_(max_fields) {
    // The head's length is checked here, over all of its bytes: the
    // library's own limit counts only the bytes it has not used yet.
    http::basic_parser<true>::header_limit(UINT32_MAX);
  }

  // Feeds bytes to the parser; hides the library's forms, so that every
  // byte of a head meets the rules above.
  size_t put(boost::asio::const_buffer buffer, boost::beast::error_code& ec);
  // The most bytes a head may take (8192 unless set).
  void header_limit(std::uint32_t bytes) { max_head_bytes_ = bytes; }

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
  void on_header_impl(boost::beast::error_code& ec) override;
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
  // Walks the head's bytes in `buffer` not walked yet, up to the end of the
  // head: finds a folded line and the head's length.
  void ScanHead(boost::asio::const_buffer buffer, boost::beast::error_code& ec);
  // Adds the codings of one Transfer-Encoding field line to the list.
  void NoteCodings(boost::beast::string_view value);

  RequestHold& hold_;
  const size_t max_fields_;
  HttpRequest request_;
  size_t fields_ = 0;
  size_t body_held_ = 0;
  std::optional<uint64_t> declared_;  // the announced body length

  // Where the head's walk is: within a line (the request line first), at
  // the start of a line, after a CR that starts one, or past the head.
  enum class HeadScan { kInLine, kLineStart, kLineStartCr, kDone };
  size_t max_head_bytes_ = 8192;
  HeadScan scan_ = HeadScan::kInLine;
  size_t head_scanned_ = 0;   // bytes of the head walked
  size_t head_consumed_ = 0;  // bytes of the head the library has used

  // The Transfer-Encoding list, over all its field lines.
  bool codings_seen_ = false;
  size_t chunked_codings_ = 0;    // how many name `chunked`
  bool other_codings_ = false;    // whether any names another coding
  bool last_is_chunked_ = false;  // whether the last one is `chunked`
};

}  // namespace web

#endif  // WEB_REQUEST_PARSER_H_
