#pragma once
// Sparse 4 MiB answers, which hold the most elements a one-shot run can be
// sent. The two that a Store answers under the field mask "id": devices whose
// only field is a 20-character id, and devices with no field at all. And
// answers that a Store may legally send whose elements each hold one small
// field, such as one empty interface, which cost a decoder the most for
// their bytes (repeated_answer).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelnar::bench {

inline constexpr std::size_t kIdOnlyDevices = 174'762;     // 24 bytes each: 4,194,288 bytes
inline constexpr std::size_t kEmptyDevices = 2'097'152;    // "0a 00" each: exactly 4,194,304 bytes

// devices { id: "d0000000000000000042" } ...
inline std::string id_only_answer() {
  std::string out;
  out.reserve(kIdOnlyDevices * 24);
  char id[21];
  for (std::size_t n = 0; n < kIdOnlyDevices; ++n) {
    std::snprintf(id, sizeof id, "d%019zu", n);
    out += "\x0a\x16\x0a\x14";  // devices, 22 bytes: id, 20 bytes
    out.append(id, 20);
  }
  return out;
}

// devices {} ...
inline std::string empty_devices_answer() {
  std::string out;
  out.reserve(kEmptyDevices * 2);
  for (std::size_t n = 0; n < kEmptyDevices; ++n) out.append("\x0a\x00", 2);
  return out;
}

// `pattern` repeated as often as it fits in 4 MiB.
inline std::string repeated_answer(std::string_view pattern) {
  const std::size_t n = (4u << 20) / pattern.size();
  std::string out;
  out.reserve(n * pattern.size());
  for (std::size_t i = 0; i < n; ++i) out.append(pattern);
  return out;
}

inline void append_varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}

// One device holding `pattern` (one field) repeated to 4 MiB in all.
inline std::string one_device_answer(std::string_view pattern) {
  const std::size_t n = ((4u << 20) - 4) / pattern.size();
  std::string out = "\x0a";
  append_varint(out, n * pattern.size());
  out.reserve(out.size() + n * pattern.size());
  for (std::size_t i = 0; i < n; ++i) out.append(pattern);
  return out;
}

// The sparse answers of one small field per element, by name: the pattern
// that repeats, whether it is repeated inside one device, the response.
struct SparseAnswer {
  const char* name;
  std::string_view pattern;
  bool inside_one_device;
  const char* response;  // as bench_decode_once's --response names it
};
inline constexpr SparseAnswer kSparseAnswers[] = {
    {"one-empty-interface", {"\x0a\x02\x7a\x00", 4}, false, "devices"},
    {"one-interface-one-empty-address", {"\x0a\x04\x7a\x02\x42\x00", 6}, false, "devices"},
    {"one-empty-map-entry", {"\x0a\x03\xba\x02\x00", 5}, false, "devices"},
    {"one-grouped-field", {"\x0a\x02\x12\x00", 4}, false, "devices"},
    {"one-device-of-empty-interfaces", {"\x7a\x00", 2}, true, "devices"},
    {"empty-teams", {"\x0a\x00", 2}, false, "teams"},
};

inline std::string sparse_answer(const SparseAnswer& a) {
  return a.inside_one_device ? one_device_answer(a.pattern) : repeated_answer(a.pattern);
}

}  // namespace zelnar::bench
