#include "rpc/text_format.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "util/quoted.h"

namespace rpc {
namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Where the text goes: into `out` until it holds `limit` bytes; past that
// only the count of the bytes left out grows, so a request of millions of
// elements is walked without its text being built.
class Sink {
 public:
  Sink(std::string& out, size_t limit) : out_(out), limit_(limit) {}

  Sink& operator+=(std::string_view text) {
    const size_t room = limit_ > out_.size() ? limit_ - out_.size() : 0;
    if (text.size() <= room) {
      out_.append(text);
    } else {
      out_.append(text.substr(0, room));
      left_out_ += text.size() - room;
    }
    return *this;
  }
  Sink& operator+=(char c) {
    if (out_.size() < limit_) {
      out_ += c;
    } else {
      ++left_out_;
    }
    return *this;
  }

  size_t left_out() const { return left_out_; }

 private:
  std::string& out_;
  const size_t limit_;
  size_t left_out_ = 0;
};

void AppendEnum(const FieldDescriptor& field, int number, Sink& out) {
  const EnumValueDescriptor* value =
      field.enum_type()->FindValueByNumber(number);
  // An open enum may hold a number the schema does not name.
  if (value != nullptr) {
    out += value->name();
  } else {
    out += std::to_string(number);
  }
}

void AppendMessage(const Message& message, Sink& out);

// One value of `field`; `index` is the element for repeated fields, -1 for
// singular ones.
void AppendValue(const Message& message, const FieldDescriptor& field,
                 int index, Sink& out) {
  const Reflection& r = *message.GetReflection();
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r.GetRepeatedInt32(message, &field, index)
                                : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r.GetRepeatedInt64(message, &field, index)
                                : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r.GetRepeatedUInt32(message, &field, index)
                                : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r.GetRepeatedUInt64(message, &field, index)
                                : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g",
                    rep ? r.GetRepeatedDouble(message, &field, index)
                        : r.GetDouble(message, &field));
      out += buf;
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g",
                    rep ? r.GetRepeatedFloat(message, &field, index)
                        : r.GetFloat(message, &field));
      out += buf;
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(message, &field, index)
                  : r.GetBool(message, &field))
                 ? "true"
                 : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendEnum(field,
                 rep ? r.GetRepeatedEnumValue(message, &field, index)
                     : r.GetEnumValue(message, &field),
                 out);
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s =
          rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
              : r.GetStringReference(message, &field, &scratch);
      util::AppendQuoted(s, out);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out += '<';
      AppendMessage(rep ? r.GetRepeatedMessage(message, &field, index)
                        : r.GetMessage(message, &field),
                    out);
      out += '>';
      break;
  }
}

void AppendMessage(const Message& message, Sink& out) {
  // ListFields yields the fields that are set, in field-number order: for
  // implicit-presence fields that means non-zero, for repeated ones
  // non-empty, for message fields present.
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      const int n = message.GetReflection()->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        out += field->name();
        out += ':';
        AppendValue(message, *field, i, out);
        out += ' ';
      }
    } else {
      out += field->name();
      out += ':';
      AppendValue(message, *field, -1, out);
      out += ' ';
    }
  }
}

}  // namespace

std::string CompactText(const Message& message) {
  std::string out;
  Sink sink(out, std::numeric_limits<size_t>::max());
  AppendMessage(message, sink);
  return out;
}

std::string RequestLine(std::string_view word, const Message& message,
                        size_t max_text_bytes) {
  std::string line(word);
  line += ' ';
  Sink sink(line, line.size() + max_text_bytes);
  AppendMessage(message, sink);
  if (sink.left_out() > 0) {
    line += "... (" + std::to_string(sink.left_out()) + " more bytes)";
  }
  line += '\n';
  return line;
}

void PrintRequest(std::string_view word, const Message& message) {
  const std::string line = RequestLine(word, message);
  base::log::PrintDiagnostic(line);
}

}  // namespace rpc
