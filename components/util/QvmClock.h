// The local date and time, through one seam so that tests can fix the clock.
// Everything that stamps a date into an instrument reads the time here.
#pragma once

#include <functional>
#include <string>

namespace QvmClock {

struct TLocalTime {
  int Year = 2000;      // e.g. 2009
  int Month = 1;        // 1..12
  int Day = 1;          // 1..31
  int DayOfWeek = 0;    // 0 = Sunday .. 6 = Saturday
  int Hour = 0;         // 0..23
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

// The current local time (the system's clock unless a test fixed it).
TLocalTime Now();

// "2009-07-05 14:03:59", as the tool shows and files a local time.
std::string DateTimeText(const TLocalTime& time);
// "14:03:59.127", the time of day to the millisecond, as traffic lines show it.
std::string TimeOfDayText(const TLocalTime& time);

// Replaces the clock (nullptr restores the system's). For tests.
void SetSource(std::function<TLocalTime()> source);

// A fixed time for the life of the object, the system's clock again after it.
class TFixedClock {
 public:
  explicit TFixedClock(const TLocalTime& time) { SetSource([time] { return time; }); }
  ~TFixedClock() { SetSource(nullptr); }
  TFixedClock(const TFixedClock&) = delete;
  TFixedClock& operator=(const TFixedClock&) = delete;
};

}  // namespace QvmClock
