#include "web/response_body.h"

#include <algorithm>
#include <boost/system/error_code.hpp>

namespace web {
namespace {

// Reads up to n bytes at offset; a file that ends early is an error, as the
// length was already promised to the client.
boost::system::error_code ReadAt(const platform::File& file, char* out,
                                 size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    platform::OsResult<size_t> r =
        file.ReadAt(out + done, n - done, offset + done);
    if (!r) return {r.error().code, boost::system::system_category()};
    if (*r == 0) {
      return boost::system::errc::make_error_code(
          boost::system::errc::io_error);
    }
    done += *r;
  }
  return {};
}

}  // namespace

FileContent::FileContent(platform::File file, uint64_t file_size,
                         std::vector<ByteRange> ranges,
                         std::string content_type, std::string boundary)
    : file_(std::move(file)),
      file_size_(file_size),
      ranges_(std::move(ranges)),
      content_type_(std::move(content_type)),
      boundary_(std::move(boundary)) {
  for (size_t i = 0; i < ranges_.size(); ++i) {
    size_ += ranges_[i].length;
    if (multipart()) size_ += PartHead(i).size();
  }
  if (multipart()) size_ += Closing().size();
}

std::string FileContent::PartHead(size_t i) const {
  const ByteRange& r = ranges_[i];
  std::string head = i == 0 ? "--" : "\r\n--";
  head += boundary_;
  head += "\r\nContent-Range: bytes ";
  head += std::to_string(r.offset);
  head += '-';
  head += std::to_string(r.offset + r.length - 1);
  head += '/';
  head += std::to_string(file_size_);
  head += "\r\nContent-Type: ";
  head += content_type_;
  head += "\r\n\r\n";
  return head;
}

std::string FileContent::Closing() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

boost::optional<std::pair<ResponseBody::writer::const_buffers_type, bool>>
ResponseBody::writer::get(boost::system::error_code& ec) {
  ec = {};
  const FileContent* file = body_.file().get();
  if (file == nullptr) {
    if (stage_ == Stage::kDone) return boost::none;
    stage_ = Stage::kDone;
    return {{const_buffers_type(body_.data(), body_.size()), false}};
  }
  const std::vector<ByteRange>& ranges = file->ranges();
  while (true) {
    switch (stage_) {
      case Stage::kHead:
        if (part_ >= ranges.size()) {
          stage_ = file->multipart() ? Stage::kClosing : Stage::kDone;
          continue;
        }
        stage_ = Stage::kData;
        if (file->multipart()) {
          text_ = file->PartHead(part_);
          return {{const_buffers_type(text_.data(), text_.size()), true}};
        }
        continue;
      case Stage::kData: {
        const ByteRange& r = ranges[part_];
        if (pos_ == r.length) {
          ++part_;
          pos_ = 0;
          stage_ = Stage::kHead;
          continue;
        }
        if (!slice_) slice_ = std::make_unique<char[]>(kFileSliceBytes);
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(kFileSliceBytes, r.length - pos_));
        ec = ReadAt(file->file(), slice_.get(), n, r.offset + pos_);
        if (ec) return boost::none;
        pos_ += n;
        return {{const_buffers_type(slice_.get(), n), true}};
      }
      case Stage::kClosing:
        stage_ = Stage::kDone;
        text_ = file->Closing();
        return {{const_buffers_type(text_.data(), text_.size()), false}};
      case Stage::kDone:
        return boost::none;
    }
  }
}

std::string BodyBytes(const ResponseBodyValue& body) {
  const FileContent* file = body.file().get();
  if (file == nullptr) return body;
  std::string out;
  std::string slice;
  for (size_t i = 0; i < file->ranges().size(); ++i) {
    if (file->multipart()) out += file->PartHead(i);
    const ByteRange& r = file->ranges()[i];
    slice.resize(static_cast<size_t>(r.length));
    if (ReadAt(file->file(), slice.data(), slice.size(), r.offset)) return {};
    out += slice;
  }
  if (file->multipart()) out += file->Closing();
  return out;
}

}  // namespace web
