// The body type of every response the service sends: text held in memory,
// or parts of an open file that are streamed from disk.
//
// A body's value behaves as a std::string, so handlers write text answers
// as `response.body() = "..."`. A static-file answer instead attaches a
// FileContent with SetFile; the writer then reads the file in slices of
// kFileSliceBytes while the response goes out, so a file is never held
// whole in memory, however large it is.
//
// Thread safety: a FileContent is immutable after construction and may be
// shared between threads; its reads use pread and keep no file position.
// A body value belongs to one response.
#ifndef WEB_RESPONSE_BODY_H_
#define WEB_RESPONSE_BODY_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace web {

// Bytes read from a file per write.
inline constexpr size_t kFileSliceBytes = 64 << 10;

// A byte range of a file.
struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

// An open file and which bytes of it make the body. With one range the body
// is that range's bytes. With several it is a multipart/byteranges body:
// each range headed by a boundary line and its Content-Range and
// Content-Type fields, then a closing boundary line.
class FileContent {
 public:
  // Takes the open file. `boundary` and `content_type` are used only when
  // there are several ranges. Ranges lie within `file_size` bytes.
  FileContent(platform::File file, uint64_t file_size,
              std::vector<ByteRange> ranges, std::string content_type = {},
              std::string boundary = {});
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  const platform::File& file() const { return file_; }
  uint64_t file_size() const { return file_size_; }
  const std::vector<ByteRange>& ranges() const { return ranges_; }
  bool multipart() const { return ranges_.size() > 1; }
  // The number of body bytes.
  uint64_t size() const { return size_; }
  // The text before range `i` of a multipart body.
  std::string PartHead(size_t i) const;
  // The text after the last range of a multipart body.
  std::string Closing() const;

 private:
  platform::File file_;
  uint64_t file_size_;
  std::vector<ByteRange> ranges_;
  std::string content_type_;
  std::string boundary_;
  uint64_t size_ = 0;
};

// The value of a response body: the text itself, unless a file is attached.
class ResponseBodyValue : public std::string {
 public:
  ResponseBodyValue() = default;
  ResponseBodyValue(std::string text) : std::string(std::move(text)) {}
  ResponseBodyValue(const char* text) : std::string(text) {}
  using std::string::operator=;

  // The body becomes the file's bytes; the text is dropped.
  void SetFile(std::shared_ptr<const FileContent> file) {
    std::string::clear();
    file_ = std::move(file);
  }
  const std::shared_ptr<const FileContent>& file() const { return file_; }

  // Empties the body, file and text alike.
  void clear() noexcept {
    std::string::clear();
    file_.reset();
  }

  uint64_t payload_size() const { return file_ ? file_->size() : size(); }

 private:
  std::shared_ptr<const FileContent> file_;
};

// Reads the whole body (text, or the file's parts) into memory. For tests
// and small bodies; an error reading the file gives an empty result.
std::string BodyBytes(const ResponseBodyValue& body);

// The Body type (in the library's sense) around ResponseBodyValue.
struct ResponseBody {
  using value_type = ResponseBodyValue;

  static std::uint64_t size(const value_type& body) {
    return body.payload_size();
  }

  // Serialises the body: the text in one buffer, or the file slice by slice.
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&,
           const value_type& body)
        : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(
        boost::system::error_code& ec);

   private:
    enum class Stage { kHead, kData, kClosing, kDone };
    const value_type& body_;
    Stage stage_ = Stage::kHead;
    size_t part_ = 0;   // index of the current range
    uint64_t pos_ = 0;  // bytes of the current range already sent
    std::string text_;  // the part head or closing being sent
    std::unique_ptr<char[]> slice_;
  };

  // Parses a body as text (a client reading responses).
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
        : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length,
              boost::system::error_code& ec) {
      body_.clear();
      if (length && *length < (64u << 20)) {
        body_.reserve(static_cast<size_t>(*length));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers,
                    boost::system::error_code& ec) {
      size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace web

#endif  // WEB_RESPONSE_BODY_H_
