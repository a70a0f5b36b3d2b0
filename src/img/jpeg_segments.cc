#include "img/jpeg_segments.h"

namespace img {

const base::Error ErrInvalidChunkStart("invalid chunk start");

base::Result<size_t> MemoryReader::Read(char* buf, size_t n) { return 0; }
base::MaybeError MemoryReader::SeekRelative(int64_t delta) {
  return std::nullopt;
}
base::Result<std::string> MemoryReader::ReadRest() { return std::string(); }
base::Result<std::shared_ptr<FileReader>> FileReader::Open(
    const std::string& path) {
  return base::Unexpected("not built yet");
}
FileReader::~FileReader() {}
base::Result<size_t> FileReader::Read(char* buf, size_t n) { return 0; }
base::MaybeError FileReader::SeekRelative(int64_t delta) {
  return std::nullopt;
}
base::Result<std::string> FileReader::ReadRest() { return std::string(); }
std::shared_ptr<JPGChunk> APP1::chunk() const {
  return std::make_shared<JPGChunk>();
}
uint8_t JPGChunk::Type() const { return 0; }
void JPGChunk::SetType(uint8_t t) {}
void JPGChunk::SetData(std::string d) {}
uint32_t JPGChunk::Length() const { return 0; }
std::string JPGChunk::Bytes() const { return ""; }
std::string JPGChunk::String() const { return ""; }
std::optional<APP1> JPGChunk::App1() const { return std::nullopt; }
base::Result<std::shared_ptr<JPGChunk>> ParserJPGChunkFromReader(
    SeekableReader& r) {
  return base::Unexpected(ErrInvalidChunkStart);
}
std::pair<std::shared_ptr<JPGChunk>, int> JPGChunks::Next(
    const std::function<bool(const JPGChunk&)>& pred) const {
  return {nullptr, -1};
}
std::string JPGChunks::Data() const { return ""; }
base::Result<std::string> JPGChunks::Bytes() { return std::string(); }
void JPGChunks::StripXMP() {}
base::MaybeError JPGChunks::StripThumbnail() { return std::nullopt; }
std::shared_ptr<JPGChunk> JPGChunks::GetExif() const { return nullptr; }
std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  return {std::nullopt, -1};
}
void JPGChunks::SetFirstApp1(const APP1& app1) {}
void JPGChunks::SetFirstTIQApp1(const APP1& app1) {}
base::Result<JPGChunks> ParseJPGChunks(std::string bytes) {
  return base::Unexpected("not built yet");
}
base::Result<JPGChunks> ParseJPGChunksFromReader(
    std::shared_ptr<SeekableReader> r) {
  return base::Unexpected("not built yet");
}
base::MaybeError IFD::SetNextIfdOffset(uint32_t v) { return std::nullopt; }
base::Result<Tiff> parseTiff(std::span<char> raw) {
  return base::Unexpected("not built yet");
}

}  // namespace img
