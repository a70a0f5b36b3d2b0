#include "web/message_cost.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>

namespace web {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// A heap block's bookkeeping, counted with every allocation.
constexpr size_t kBlockOverhead = 16;
// Slots a repeated field's array takes an element: its capacity grows to
// twice its size, and while it grows the old array is still there.
constexpr size_t kGrowthSlots = 3;
// One element's pointer in a repeated field of strings or messages.
constexpr size_t kPointerSlotBytes = kGrowthSlots * sizeof(void*);
// A field the message does not know (or not in that wire type): its record
// in the unknown-field set's growing array.
constexpr size_t kUnknownFieldBytes = kGrowthSlots * 16;
// The parser gives up on messages nested deeper than this.
constexpr int kMaxDepth = 100;

// A string of `n` bytes held on the heap: its object and its bytes. Short
// strings keep their bytes in the object; counting them anyway errs high.
size_t StringBytes(size_t n) {
  return sizeof(std::string) + kBlockOverhead + n + 1 + kBlockOverhead;
}

// The wire type a field's values come in (packed repeated fields aside).
int WireTypeOf(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 5;
    default:
      return 0;  // varints
  }
}

// The bytes one element of a repeated scalar field takes in its array.
size_t ScalarBytes(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return 8;
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    default:
      return 4;
  }
}

class Walker {
 public:
  explicit Walker(MessageFactory* factory) : factory_(factory) {}

  size_t cost() const { return cost_; }

  // The size of a new object like `prototype`, or of `type`, with its
  // block.
  void CountObject(size_t object_bytes) {
    cost_ += object_bytes + kBlockOverhead;
  }
  void CountObject(const Descriptor& type) {
    // Elements of one repeated field come one after another: the last
    // type's size is kept, rather than asked of the factory each time.
    if (&type != last_type_) {
      const Message* prototype =
          factory_ != nullptr ? factory_->GetPrototype(&type) : nullptr;
      last_type_ = &type;
      last_size_ = prototype != nullptr ? prototype->SpaceUsedLong() : 0;
    }
    cost_ += last_size_ + kBlockOverhead;
  }

  // Walks the fields in [*p, end) of a message of `type` (null: unknown
  // fields, as a group's are). `group` is the number of the group they
  // belong to, whose end-group tag ends the walk; 0 for a message, which
  // ends with its bytes. False on malformed data.
  bool Walk(const Descriptor* type, const uint8_t*& p, const uint8_t* end,
            int depth, uint32_t group) {
    while (p < end) {
      uint64_t tag;
      if (!Varint(p, end, &tag) || tag > UINT32_MAX) return false;
      const auto number = static_cast<uint32_t>(tag >> 3);
      const int wire = static_cast<int>(tag & 7);
      if (number == 0) return false;
      const FieldDescriptor* field =
          type != nullptr ? type->FindFieldByNumber(static_cast<int>(number))
                          : nullptr;
      const bool known = field != nullptr && WireTypeOf(*field) == wire;
      switch (wire) {
        case 0: {
          uint64_t value;
          if (!Varint(p, end, &value)) return false;
          CountScalar(known ? field : nullptr);
          break;
        }
        case 1:
        case 5: {
          const size_t n = wire == 1 ? 8 : 4;
          if (static_cast<size_t>(end - p) < n) return false;
          p += n;
          CountScalar(known ? field : nullptr);
          break;
        }
        case 2: {
          uint64_t length;
          if (!Varint(p, end, &length) ||
              length > static_cast<uint64_t>(end - p)) {
            return false;
          }
          const uint8_t* value = p;
          p += length;
          if (field != nullptr && field->is_packable() &&
              field->is_repeated()) {
            CountPacked(*field, value, p);
          } else if (!known) {
            cost_ += kUnknownFieldBytes + StringBytes(length);
          } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (depth >= kMaxDepth) return false;
            if (field->is_repeated()) cost_ += kPointerSlotBytes;
            CountObject(*field->message_type());
            const uint8_t* q = value;
            if (!Walk(field->message_type(), q, p, depth + 1, 0)) return false;
          } else {
            if (field->is_repeated()) cost_ += kPointerSlotBytes;
            cost_ += StringBytes(length);
          }
          break;
        }
        case 3: {
          // Groups: none of the service's messages has one, so each is
          // kept as an unknown field, with a set of its own.
          if (depth >= kMaxDepth) return false;
          cost_ += kUnknownFieldBytes + 64 + kBlockOverhead;
          if (!Walk(nullptr, p, end, depth + 1, number)) return false;
          break;
        }
        case 4:
          return group == number;
        default:
          return false;
      }
    }
    return group == 0;
  }

 private:
  static bool Varint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
      const uint8_t byte = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  // One scalar value: an element when its field is repeated, a record when
  // the field is unknown, nothing beyond the object when singular.
  void CountScalar(const FieldDescriptor* field) {
    if (field == nullptr) {
      cost_ += kUnknownFieldBytes;
    } else if (field->is_repeated()) {
      cost_ += kGrowthSlots * ScalarBytes(*field);
    }
  }

  // A packed run of a repeated scalar field: one element per varint (each
  // ends with a byte below 0x80), or per fixed-size value.
  void CountPacked(const FieldDescriptor& field, const uint8_t* p,
                   const uint8_t* end) {
    size_t elements = 0;
    const int wire = WireTypeOf(field);
    if (wire == 0) {
      for (; p < end; ++p) elements += (*p & 0x80) == 0;
    } else {
      const size_t n = wire == 1 ? 8 : 4;
      elements = static_cast<size_t>(end - p) / n;
    }
    cost_ += elements * kGrowthSlots * ScalarBytes(field) + kBlockOverhead;
  }

  MessageFactory* factory_;
  const Descriptor* last_type_ = nullptr;
  size_t last_size_ = 0;
  size_t cost_ = 0;
};

}  // namespace

size_t EstimateParsedBytes(const Message& prototype, std::string_view wire) {
  return EstimateParsedBytes(prototype, prototype.SpaceUsedLong(), wire);
}

size_t EstimateParsedBytes(const Message& prototype, size_t object_bytes,
                           std::string_view wire) {
  const Descriptor* type = prototype.GetDescriptor();
  Walker walker(prototype.GetReflection()->GetMessageFactory());
  walker.CountObject(object_bytes);
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  (void)walker.Walk(type, p, p + wire.size(), 0, 0);
  return walker.cost();
}

}  // namespace web
