/*
 * Simulates a real-time clock chip as a small byte memory. The time registers are computed on each
 * read, in BCD, from a base instant plus the model time elapsed since it was set. The other bytes
 * keep what was written. Time is held as seconds since 1970 on the local wall clock, with no time
 * zone. FBase is the instant at model time FBaseAt, AdvanceTo only moves model time forward, and a
 * valid time write moves the base. FDowShift keeps a written weekday even when it disagrees with
 * the date.
 */
#include "SimRtc.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "QvmClock.h"
#include "QvmUtils.h"

namespace {

// Offsets in the chip's memory. The unnamed bytes between the time registers are stored and read
// back like any other byte.
enum : std::size_t {
  kRegSecond = 0, kRegMinute = 2, kRegHour = 4, kRegDayOfWeek = 6, kRegDay = 7, kRegMonth = 8, kRegYear = 9,
  kRegA = 10, kRegB = 11, kRegD = 13,
};
constexpr std::int64_t kDay = 86400;
// The year register holds two digits, taken as 2000..2099; reads write the year modulo 100.
constexpr int kCentury = 2000;

struct TCivil {
  int Year, Month, Day, Hour, Minute, Second;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls last.
  y -= m <= 2;
  // The 400-year era is a floor division, so years below 0 land in the right era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of the March-based year: March 1 gives 0, and January 1 (m becomes 10) gives (1530 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 × 365 + 97 = 146097 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of SecondsFromCivil. Negative times are floored first: t = -1 gives day -1 and rest
// 86399, so 23:59:59 of the previous day.
TCivil CivilFromSeconds(std::int64_t t) {
  std::int64_t days = t / kDay;
  std::int64_t rest = t % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that January and February were counted in.
  const auto y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  return {y, static_cast<int>(m), static_cast<int>(d), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
          static_cast<int>(rest % 60)};
}

std::int64_t SecondsFromCivil(const TCivil& c) {
  return DaysFromCivil(c.Year, c.Month, c.Day) * kDay + c.Hour * 3600 + c.Minute * 60 + c.Second;
}

// 0 = Sunday.
int DayOfWeek(std::int64_t t) {
  // A floor division by days, so negative times also get the right weekday. t = 0 gives (0 + 4) %
  // 7 = 4, which is Thursday with 0 = Sunday.
  std::int64_t days = t / kDay - (t % kDay < 0 ? 1 : 0);
  return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The full Gregorian rule: 2000 is a leap year, 2100 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A packed BCD byte within [lo, hi], or nothing.
std::optional<int> FromBcd(std::uint8_t b, int lo, int hi) {
  // Each nibble must be a decimal digit: 0x59 gives 59, while 0x5A is rejected.
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
  const int v = (b >> 4) * 10 + (b & 0x0F);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The local wall clock is turned into seconds as if it were UTC, so every calculation here stays
// free of time zones.
std::int64_t LocalNow() {
  const QvmClock::TLocalTime t = QvmClock::Now();
  return SecondsFromCivil({t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second});
}

}  // namespace

// The clock starts at the current local time, anchored at the given model time.
TSimRtc::TSimRtc(double modelSeconds) : FBase(LocalNow()), FBaseAt(modelSeconds), FModel(modelSeconds) {
  FMem[kRegA] = 0x26;  // oscillator on, 1024 Hz
  FMem[kRegB] = 0x02;  // 24-hour mode, BCD
  FMem[kRegD] = 0x80;  // battery good
}

void TSimRtc::AdvanceTo(double modelSeconds) {
  // Model time never goes backward, so the clock never runs back unless a write moves it.
  if (modelSeconds > FModel) FModel = modelSeconds;
}

std::int64_t TSimRtc::Now() const {
  // Elapsed model seconds, floored. FBase 1000, FBaseAt 10.0 and FModel 12.5 give 1002. The 1e-9
  // keeps a sum such as 2.9999999999 from reading as 2.
  return FBase + static_cast<std::int64_t>(std::floor(FModel - FBaseAt + 1e-9));
}

// Requires address + count to be at most kSize, since the copy is built from that range of FMem.
// Stored bytes are copied first, then each time register inside the range is replaced by the
// current value.
std::vector<std::uint8_t> TSimRtc::Read(std::size_t address, std::size_t count) const {
  std::vector<std::uint8_t> out(FMem.begin() + static_cast<std::ptrdiff_t>(address),
                                FMem.begin() + static_cast<std::ptrdiff_t>(address + count));
  const std::int64_t now = Now();
  const TCivil c = CivilFromSeconds(now);
  auto put = [&](std::size_t reg, std::uint8_t value) {
    if (reg >= address && reg < address + count) out[reg - address] = value;
  };
  auto bcd = [](int v) { return QvmUtils::ByteToBcd(static_cast<std::uint8_t>(v % 100)); };
  put(kRegSecond, bcd(c.Second));
  put(kRegMinute, bcd(c.Minute));
  put(kRegHour, bcd(c.Hour));
  // The weekday is 1..7, shifted by FDowShift: a Thursday (4) with shift 0 reads as 5.
  put(kRegDayOfWeek, static_cast<std::uint8_t>((DayOfWeek(now) + FDowShift) % 7 + 1));
  put(kRegDay, bcd(c.Day));
  put(kRegMonth, bcd(c.Month));
  put(kRegYear, bcd(c.Year));
  return out;
}

// Bytes beyond the memory are cut off, and a write starting past it is ignored. The time registers
// start from the current time, so a partial write merges: writing minute 0x30 at 12:05:07 sets
// 12:30:07.
void TSimRtc::Write(std::size_t address, std::span<const std::uint8_t> bytes) {
  if (address >= kSize) return;
  if (bytes.size() > kSize - address) bytes = bytes.first(kSize - address);
  std::vector<std::uint8_t> time = Read(0, kTimeRegisters);
  bool timeWritten = false, dowWritten = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t reg = address + i;
    FMem[reg] = bytes[i];
    if (reg < kTimeRegisters) {
      time[reg] = bytes[i];
      timeWritten = true;
      dowWritten |= reg == kRegDayOfWeek;
    }
  }
  if (!timeWritten) return;
  const auto second = FromBcd(time[kRegSecond], 0, 59), minute = FromBcd(time[kRegMinute], 0, 59),
             hour = FromBcd(time[kRegHour], 0, 23), month = FromBcd(time[kRegMonth], 1, 12),
             year = FromBcd(time[kRegYear], 0, 99);
  // The day's upper limit depends on month and year: day 0x29 in month 0x02 of year 0x23 (2023) is
  // rejected.
  const auto day = month && year ? FromBcd(time[kRegDay], 1, DaysInMonth(kCentury + *year, *month)) : std::nullopt;
  const int dow = time[kRegDayOfWeek];
  // Any invalid field leaves the clock running as before, although the written bytes stay in FMem.
  // The weekday is checked only when written; otherwise it is the value Read computed, which is
  // already 1..7.
  if (!second || !minute || !hour || !day || (dowWritten && (dow < 1 || dow > 7))) return;
  FBase = SecondsFromCivil({kCentury + *year, *month, *day, *hour, *minute, *second});
  FBaseAt = FModel;
  // Chosen so the weekday read back equals the one written. A Thursday (4) written as 1 gives ((1
  // - 1 - 4) % 7 + 7) % 7 = 3, and Read then gives (4 + 3) % 7 + 1 = 1.
  FDowShift = ((dow - 1 - DayOfWeek(FBase)) % 7 + 7) % 7;
}

std::int64_t TSimRtc::AheadOfLocal() const { return Now() - LocalNow(); }

// Moves the base only; FDowShift is kept, so a shifted weekday stays shifted.
void TSimRtc::SetAheadOfLocal(std::int64_t seconds) {
  FBase = LocalNow() + seconds;
  FBaseAt = FModel;
}

// The clock's current time as "YYYY-MM-DD hh:mm:ss", read from the same instant the time registers
// give.
std::string TSimRtc::Text() const {
  const TCivil c = CivilFromSeconds(Now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return buf;
}
