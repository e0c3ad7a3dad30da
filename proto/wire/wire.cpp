/*
 * Out-of-line parts of the wire reader: type names, the error text, the failure helpers, the slow
 * varint and key paths, skipping unknown fields, and counting runs of a repeated field ahead. Each
 * reader returns false after a fail helper has set the error's description. count_run only reads
 * ahead and never moves the Input.
 */
#include "proto/wire/wire.hpp"

#include <fmt/format.h>

namespace zelnar::wire {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value cast from outside the enum.
  return "?";
}

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // Pairs print in stored order, innermost first, each as message.field followed by a colon.
  for (const auto& [message, field] : trail_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

bool fail(Input& in, std::string_view description) {
  // Only the description is set; the trail pairs are added by the callers as the failure travels
  // outward.
  in.error.set_description(std::string(description));
  return false;
}

bool fail_invalid_varint(Input& in) { return fail(in, "invalid varint"); }
bool fail_buffer_underflow(Input& in) { return fail(in, "buffer underflow"); }
bool fail_recursion_limit(Input& in) { return fail(in, "recursion limit reached"); }

bool fail_wire_type(Input& in, WireType got, WireType expected) {
  return fail(in, fmt::format("invalid wire type: {} (expected {})", wire_type_name(got),
                              wire_type_name(expected)));
}

bool read_varint_slow(Input& in, std::uint64_t& value) {
  std::uint64_t v = 0;
  const std::uint8_t* p = in.p;
  for (int i = 0; i < 10; ++i) {
    if (p == in.end) return fail_invalid_varint(in);
    const std::uint8_t b = *p++;
    // Nine bytes fill 63 bits, so the tenth may only supply bit 63; any value above 1 would
    // overflow.
    if (i == 9 && b > 1) return fail_invalid_varint(in);
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    // Bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300; the position moves only on success.
    if (b < 0x80) {
      in.p = p;
      value = v;
      return true;
    }
  }
  return fail_invalid_varint(in);
}

bool read_key_slow(Input& in, std::uint32_t& tag, WireType& type) {
  std::uint64_t key = 0;
  if (!read_varint(in, key)) return false;
  // Keys must fit in 32 bits, wire types 6 and 7 are unknown, and tag 0 is refused.
  if (key > 0xffffffffULL) return fail(in, fmt::format("invalid key value: {}", key));
  const std::uint64_t wt = key & 7;
  if (wt > 5) return fail(in, fmt::format("invalid wire type value: {}", wt));
  if ((key >> 3) == 0) return fail(in, "invalid tag value: 0");
  tag = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wt);
  return true;
}

bool skip_field(std::uint32_t tag, WireType type, Input& in, int budget) {
  if (budget <= 0) return fail_recursion_limit(in);
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(in, ignored);
    }
    case WireType::SixtyFourBit:
      if (in.remaining() < 8) return fail_buffer_underflow(in);
      in.p += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (in.remaining() < 4) return fail_buffer_underflow(in);
      in.p += 4;
      return true;
    case WireType::LengthDelimited: {
      std::size_t len = 0;
      if (!read_length(in, len)) return false;
      // read_length has already checked the length against the rest of the payload, so this step
      // stays in bounds.
      in.p += len;
      return true;
    }
    case WireType::StartGroup:
      // Inner fields are skipped with one less budget until an EndGroup, whose tag must match the
      // opening one.
      for (;;) {
        std::uint32_t inner_tag = 0;
        WireType inner_type{};
        if (!read_key(in, inner_tag, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          if (inner_tag != tag) return fail(in, "unexpected end group tag");
          return true;
        }
        if (!skip_field(inner_tag, inner_type, in, budget - 1)) return false;
      }
    case WireType::EndGroup:
      return fail(in, "unexpected end group tag");
  }
  return fail(in, "invalid wire type value");
}

Run count_run(const Input& in, const std::uint8_t* from, FieldKey key, std::size_t most) noexcept {
  const std::uint8_t* p = from;
  const std::uint8_t* const limit = in.limit;
  std::size_t n = 0;
  for (; n < most; ++n) {
    // A field may have ended past its message's limit, which the message
    // reports once the field is read: nothing more to count then.
    if (p >= limit) return {n, p == limit};
    // At least one byte must follow the key for the length; for tag 1 the key is the single byte
    // 0x0A (1 << 3 | 2).
    if (static_cast<std::size_t>(limit - p) <= key.size) return {n, false};
    for (std::size_t i = 0; i < key.size; ++i, ++p)
      if (*p != key.bytes[i]) return {n, false};
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
      // A length of more than five bytes stops the count; shifts 0 to 28 cover five bytes.
      if (p == limit || shift > 28) return {n, false};
      const std::uint8_t b = *p++;
      len |= std::uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) break;
    }
    if (len > static_cast<std::uint64_t>(limit - p)) return {n, false};
    p += len;
  }
  // last is true only when the counted run ends exactly at the message's limit.
  return {n, p == limit};
}

}  // namespace zelnar::wire
