// Decodes the input as one of the schema's messages (chosen by the first
// byte), prints it in the compact text form and checks that the line is one
// line of printable ASCII that the standard text parser reads back into the
// same message.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc.pb.h"
#include "rpc/text_format.h"

namespace {

const google::protobuf::Message* const kPrototypes[] = {
    &EmptyRequest::default_instance(),
    &CompressProgressResponse::default_instance(),
    &CompressSyncResponse::default_instance(),
    &IncludeRequest::default_instance(),
    &TaskImageInfo::default_instance(),
    &IncludeProgressResponse::default_instance(),
    &CompressOptions::default_instance(),
    &CompressRequest::default_instance(),
    &CompressSyncRequest::default_instance(),
    &SuccessResponse::default_instance(),
    &IdsRequest::default_instance(),
    &Tick::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* prototype = kPrototypes[data[0] % std::size(kPrototypes)];
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!message->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  message->DiscardUnknownFields();

  const std::string line = rpc::RequestLine("Fuzz", *message);
  if (line.empty() || line.back() != '\n') std::abort();
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7e) std::abort();
  }

  std::unique_ptr<google::protobuf::Message> back(prototype->New());
  if (!google::protobuf::TextFormat::ParseFromString(rpc::CompactText(*message),
                                                     back.get())) {
    std::abort();
  }
  if (!google::protobuf::util::MessageDifferencer::Equals(*message, *back)) {
    std::abort();
  }
  return 0;
}
