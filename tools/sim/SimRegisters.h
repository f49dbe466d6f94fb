// The register memory of a simulated Modbus instrument: every register a
// 16-bit address can name, each 0 until written. Kept in pages of 256
// registers, each made on its first write, so that an instrument holds the
// few pages its values live in instead of 128 KB.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

class TSimRegisters {
 public:
  std::uint16_t Get(std::uint16_t reg) const {
    const auto& page = FPages[reg >> 8];
    return page ? (*page)[reg & 0xFF] : 0;
  }

  void Set(std::uint16_t reg, std::uint16_t value) {
    auto& page = FPages[reg >> 8];
    if (!page) page = std::make_unique<TPage>();  // value-initialised: all 0
    (*page)[reg & 0xFF] = value;
  }

 private:
  using TPage = std::array<std::uint16_t, 256>;
  std::array<std::unique_ptr<TPage>, 256> FPages;
};
