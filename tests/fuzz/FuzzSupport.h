// What the fuzz harnesses share: a failed check that libFuzzer records as a
// crash with its reason, the virtual clock every exchange runs on, and frame
// arithmetic written here on its own (not taken from the code under test),
// so that the harnesses' oracles do not share a fault with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "QvmSteadyClock.h"

using TFuzzBytes = std::vector<std::uint8_t>;

// A broken promise of the code under test: says which and stops the run.
#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "  " __VA_ARGS__);                                   \
      std::fprintf(stderr, "\n");                                               \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// Puts the whole process on a virtual clock the first time it is called:
// every wait of the masters then costs no real time.
inline void FuzzUseVirtualClock() {
  static TQvmVirtualClock clock;
  static const bool done = (QvmSteadyClock::SetSource(&clock), true);
  (void)done;
}

// The harness's folder for the files its runs write, made on the first call
// (one harness a process, so one name): in memory (/dev/shm) where there is
// one, else in /tmp.
inline const std::string& FuzzFolder(const std::string& name) {
  static const std::string dir = [&] {
    for (const std::string base : {"/dev/shm/", "/tmp/"}) {
      std::string tmpl = base + "qvm-" + name + "-fuzz-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
    }
    FUZZ_CHECK(false, "no temporary folder");
    return std::string();
  }();
  return dir;
}

// Modbus CRC-16 (polynomial 0xA001 reflected, start 0xFFFF), bit by bit.
inline std::uint16_t FuzzCrc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}
inline void FuzzAppendCrc(TFuzzBytes& f) {
  const std::uint16_t crc = FuzzCrc16(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
}
inline bool FuzzCrcOk(const std::uint8_t* p, std::size_t n) {
  if (n < 3) return false;
  const std::uint16_t crc = FuzzCrc16(p, n - 2);
  return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

// Meter protocol checksum: the bitwise NOT of the 8-bit sum.
inline std::uint8_t FuzzMeterSum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(0xFF - (sum & 0xFF));
}

inline std::string FuzzHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
    s += ' ';
  }
  return s;
}
inline std::string FuzzHex(const TFuzzBytes& b) { return FuzzHex(b.data(), b.size()); }
