#pragma once
// Hand-made protobuf bytes for tests: each helper returns the encoding of one
// key or field, and fields concatenate with +.
#include <cstdint>
#include <string>

namespace zelnar::testing::wire_bytes {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

inline std::string key(std::uint64_t tag, int wire_type) { return varint((tag << 3) | wire_type); }

// A length-delimited field: string, bytes, nested message or map entry.
inline std::string len(std::uint64_t tag, const std::string& body) {
  std::string out = key(tag, 2);
  out.append(varint(body.size()));
  out.append(body);
  return out;
}
inline std::string vint(std::uint64_t tag, std::uint64_t v) { return key(tag, 0) + varint(v); }
inline std::string fixed64(std::uint64_t tag) { return key(tag, 1) + std::string(8, '\x11'); }
inline std::string fixed32(std::uint64_t tag) { return key(tag, 5) + std::string(4, '\x22'); }
inline std::string group(std::uint64_t tag, const std::string& body) { return key(tag, 3) + body + key(tag, 4); }

// The ten-byte varint of -1.
inline std::string minus_one() { return varint(~std::uint64_t{0}); }

// An eleven-byte varint: ten continuation bytes and a last one.
inline std::string eleven_byte_varint() { return std::string(10, '\x80') + std::string(1, '\x01'); }

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

}  // namespace zelnar::testing::wire_bytes
