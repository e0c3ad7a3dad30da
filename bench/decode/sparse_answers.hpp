#pragma once
// The two FindDevicesResponse answers of 4 MiB that hold the most devices a
// one-shot run can be sent: what the field mask "id" gets (devices whose only
// field is a 20-character id), and devices with no field at all.
#include <cstddef>
#include <cstdio>
#include <string>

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

}  // namespace zelnar::bench
