// How characters go on a serial line: the baud rate, the parity and the stop
// bits (always 8 data bits). A parity or stop-bit count that is not set is
// the port map entry's (see QvmPortMap::EntryLine), or none and one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class TComParity : std::uint8_t { None, Even, Odd };

struct TComLineSettings {
  TComLineSettings() = default;
  // A baud rate alone: the parity and the stop bits as the port map has them.
  TComLineSettings(std::uint32_t baudRate) : BaudRate(baudRate) {}  // NOLINT: a rate stands for its settings

  std::uint32_t BaudRate = 9600;
  std::optional<TComParity> Parity;
  std::optional<std::uint8_t> StopBits;  // 1 or 2

  // Whether a parity or a stop-bit count is set (else both are left to the
  // port map entry, or none and one).
  bool SetsFraming() const { return Parity.has_value() || StopBits.has_value(); }
  TComParity ParityOrNone() const { return Parity.value_or(TComParity::None); }
  std::uint8_t StopBitsOrOne() const { return StopBits.value_or(1); }
  // Start bit, 8 data bits, the parity bit if any and the stop bits: 10, 11 or 12.
  std::uint32_t CharBits() const {
    return 9u + (ParityOrNone() == TComParity::None ? 0u : 1u) + StopBitsOrOne();
  }
  // One character's time on the line in microseconds, rounded up.
  std::uint32_t CharTimeUs() const {
    const std::uint32_t baud = BaudRate == 0 ? 1 : BaudRate;
    return (CharBits() * 1'000'000u + baud - 1) / baud;
  }
};

// "none", "even", "odd".
const char* ComParityName(TComParity parity);
// The name, or mbpoll's letter ("none", "even", "odd", "n", "e", "o"); any case.
std::optional<TComParity> ParseComParity(const std::string& text);
// "8N1", "8E1", "8O2": data bits, parity letter, stop bits.
std::string ComFramingText(const TComLineSettings& line);
// "8N1" and the like back into parity and stop bits (any case; the data bits
// must be 8). Nothing for any other text.
std::optional<TComLineSettings> ParseComFraming(const std::string& text);
