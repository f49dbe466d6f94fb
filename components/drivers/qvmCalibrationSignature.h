// The calibration signature that both drivers keep: eight characters that
// also decide whether the driver may write (characters 5 to 8 "0000" forbid
// it), the mark that the signature record has been written in this run, and
// the 16-byte record itself: the eight characters, two zero bytes, then the
// year within the century, month, day, hour, minute and second of the local
// time, each as packed BCD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TqvmCalibrationSignature {
 public:
  static constexpr std::size_t kLength = 8;
  static constexpr std::size_t kRecordSize = 16;
  using TRecord = std::array<std::uint8_t, kRecordSize>;

  // Any assignment marks the signature as set. A text shorter than eight
  // characters stores an empty signature and decides nothing (no value).
  // Otherwise its first eight characters are kept and the result is whether
  // writes are allowed: false when characters 5 to 8 are "0000".
  std::optional<bool> Assign(std::string_view Text);

  const std::string& Text() const { return FText; }
  bool IsSet() const { return FSet; }
  // Set and eight characters long: a record can be built.
  bool Usable() const { return FSet && FText.size() == kLength; }

  // Whether the record has been written since construction or the last ClearWritten.
  bool Written() const { return FWritten; }
  void SetWritten() { FWritten = true; }
  void ClearWritten() { FWritten = false; }

  // The record of the signature and the local time now (QvmClock), read once.
  TRecord Record() const;

 private:
  bool FSet = false;
  bool FWritten = false;
  std::string FText;
};
