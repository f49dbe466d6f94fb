// The real-time clock of a simulated meter: a 256-byte clock memory whose
// registers 0..9 follow an MC146818-compatible clock (seconds, alarm seconds,
// minutes, alarm minutes, hours 0..23, alarm hours, day of the week
// 1 = Sunday, day of the month, month, year within the century; all packed
// BCD but the day of the week) and whose other bytes are plain
// battery-backed memory. The time ticks with the model clock, from the
// computer's local time at start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class TSimRtc {
 public:
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kTimeRegisters = 10;

  explicit TSimRtc(double modelSeconds);

  void AdvanceTo(double modelSeconds);

  // Count bytes from Address; the caller keeps Address + Count within kSize.
  std::vector<std::uint8_t> Read(std::size_t address, std::size_t count) const;
  // Bytes from Address (within kSize). Written time registers set the clock
  // when, together with the registers not written, they make a valid date
  // and time of 2000..2099; otherwise the clock runs on as it was. A written
  // day of the week is kept as written and moves on with the date.
  void Write(std::size_t address, std::span<const std::uint8_t> bytes);

  // Seconds the clock runs ahead of the computer's local time (negative:
  // behind), to keep the clock across a restart.
  std::int64_t AheadOfLocal() const;
  void SetAheadOfLocal(std::int64_t seconds);

  // The clock's time as "2009-07-05 14:03:59".
  std::string Text() const;

 private:
  std::int64_t Now() const;  // seconds since 1970-01-01 00:00:00, clock time

  std::int64_t FBase;  // clock time at model time FBaseAt
  double FBaseAt;
  double FModel;
  int FDowShift = 0;  // written day of the week less the date's own, mod 7
  std::array<std::uint8_t, kSize> FMem{};
};
