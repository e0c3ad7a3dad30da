#pragma once
// Protobuf binary wire format: varints, keys, skipping unknown fields, the
// nesting budget and the decode error. Message-agnostic; the field tables in
// proto/wire/table_codec.hpp drive these primitives for each message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelnar::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) noexcept;

// One member of a oneof, as its table lists it.
struct OneofMember {
  std::uint32_t tag = 0;
  std::string_view name;
};

// What went wrong, and where: the trail holds (message, field) pairs, the
// innermost first, added as the error travels outward.
class DecodeError : public ErrorKind {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const noexcept { return description_; }
  const std::vector<std::pair<std::string, std::string>>& trail() const noexcept { return trail_; }

  void set_description(std::string description) { description_ = std::move(description); }
  void push(std::string_view message, std::string_view field) { trail_.emplace_back(message, field); }

  // "failed to decode Protobuf message: " + "Msg.field: " per pair + description.
  std::string text() const;

  std::string message() const override { return text(); }
  std::string debug() const override { return text(); }

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.description_ == b.description_ && a.trail_ == b.trail_;
  }

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> trail_;
};

// The bytes still to read. Every length is checked against `end`, the end of
// the whole payload; nested messages check their own limit after each field.
// On failure the step that failed fills `error` and returns false, and each
// enclosing field adds its pair on the way out.
struct Input {
  const std::uint8_t* p;
  const std::uint8_t* end;
  const std::uint8_t* limit;  // end of the message being read
  DecodeError error;

  explicit Input(std::string_view bytes)
      : p(reinterpret_cast<const std::uint8_t*>(bytes.data())), end(p + bytes.size()), limit(end) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }
};

// The failures; each records its description and returns false.
[[gnu::cold]] bool fail(Input& in, std::string_view description);
[[gnu::cold]] bool fail_invalid_varint(Input& in);
[[gnu::cold]] bool fail_buffer_underflow(Input& in);
[[gnu::cold]] bool fail_recursion_limit(Input& in);
[[gnu::cold]] bool fail_wire_type(Input& in, WireType got, WireType expected);

bool read_varint_slow(Input& in, std::uint64_t& value);

// Little-endian base-128, at most 10 bytes, the tenth at most 1.
inline bool read_varint(Input& in, std::uint64_t& value) {
  if (in.p < in.end && *in.p < 0x80) [[likely]] {
    value = *in.p++;
    return true;
  }
  return read_varint_slow(in, value);
}

bool read_key_slow(Input& in, std::uint32_t& tag, WireType& type);

[[gnu::always_inline]] inline bool read_key(Input& in, std::uint32_t& tag, WireType& type) {
  // One- and two-byte keys of valid wire types and tag > 0 are the common case.
  if (in.end - in.p >= 2) [[likely]] {
    std::uint32_t b0 = in.p[0];
    std::uint32_t key;
    std::size_t n;
    if (b0 < 0x80) {
      key = b0;
      n = 1;
    } else if (in.p[1] < 0x80) {
      key = (b0 & 0x7f) | (std::uint32_t{in.p[1]} << 7);
      n = 2;
    } else {
      return read_key_slow(in, tag, type);
    }
    if ((key & 7) < 6 && key >= 8) {
      in.p += n;
      tag = key >> 3;
      type = static_cast<WireType>(key & 7);
      return true;
    }
  }
  return read_key_slow(in, tag, type);
}

// A length-delimited value's length, checked against the rest of the payload.
inline bool read_length(Input& in, std::size_t& length) {
  std::uint64_t len = 0;
  if (!read_varint(in, len)) return false;
  if (len > in.remaining()) return fail_buffer_underflow(in);
  length = static_cast<std::size_t>(len);
  return true;
}

// Skip one field of a tag that the message does not define; nothing is kept.
// Needs a budget above 0; the fields inside a group are skipped with one less.
bool skip_field(std::uint32_t tag, WireType type, Input& in, int budget);

// ----------------------------------------------------------------- encoding

inline constexpr std::size_t varint_len(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void put_varint(std::string& out, std::uint64_t v) {
  char buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

inline constexpr std::uint64_t make_key(std::uint32_t tag, WireType type) noexcept {
  return (std::uint64_t{tag} << 3) | static_cast<std::uint64_t>(type);
}

// ------------------------------------------------------- counting ahead

// A field's key as it arrives, for counting its occurrences ahead.
struct FieldKey {
  std::array<std::uint8_t, 5> bytes;  // a 32-bit key's varint
  std::uint8_t size;
};

template <std::uint32_t Tag>
constexpr FieldKey length_delimited_key() {
  FieldKey key{};
  std::uint64_t v = make_key(Tag, WireType::LengthDelimited);
  key.size = static_cast<std::uint8_t>(varint_len(v));
  for (std::size_t i = 0; i < key.size; ++i, v >>= 7)
    key.bytes[i] = static_cast<std::uint8_t>((v & 0x7f) | (i + 1 < key.size ? 0x80 : 0));
  return key;
}

struct Run {
  std::size_t count;  // occurrences counted
  bool last;          // they reach the end of the message: no other can follow
};

// How many length-delimited occurrences of the field of `key` follow one
// another from `from` within the message being read (`in.limit`), at most
// `most`: only keys and lengths are read, and the count stops at anything
// else, a malformed length included, which the decoding reports.
Run count_run(const Input& in, const std::uint8_t* from, FieldKey key, std::size_t most) noexcept;

}  // namespace zelnar::wire
