/*
 * Gives the local date and time through one replaceable source: Now copies the installed function
 * under a mutex and calls it, or reads the platform's clock when none is set, and the formatters
 * print fixed-width text.
 */
#include "QvmClock.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <ctime>
#endif

namespace QvmClock {

namespace {

std::mutex gMutex;
// An empty function means the system clock; gMutex guards it because SetSource and Now may run on
// different threads.
std::function<TLocalTime()> gSource;

#ifdef _WIN32

TLocalTime SystemNow() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  TLocalTime r;
  r.Year = st.wYear;
  r.Month = st.wMonth;
  r.Day = st.wDay;
  r.DayOfWeek = st.wDayOfWeek;
  r.Hour = st.wHour;
  r.Minute = st.wMinute;
  r.Second = st.wSecond;
  r.Millisecond = st.wMilliseconds;
  return r;
}

#else

TLocalTime SystemNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  TLocalTime r;
  r.Year = tm.tm_year + 1900;
  r.Month = tm.tm_mon + 1;
  r.Day = tm.tm_mday;
  r.DayOfWeek = tm.tm_wday;
  r.Hour = tm.tm_hour;
  r.Minute = tm.tm_min;
  r.Second = tm.tm_sec;
  // Milliseconds come from the same instant as the seconds, as the epoch count modulo 1000.
  r.Millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return r;
}

#endif

}  // namespace

std::string DateTimeText(const TLocalTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  return buf;
}

std::string TimeOfDayText(const TLocalTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.Hour, t.Minute, t.Second, t.Millisecond);
  return buf;
}

TLocalTime Now() {
  // Copied under the lock and called after it, so a slow source holds no lock and a source that
  // calls SetSource cannot deadlock.
  std::function<TLocalTime()> source;
  {
    std::lock_guard lock(gMutex);
    source = gSource;
  }
  return source ? source() : SystemNow();
}

void SetSource(std::function<TLocalTime()> source) {
  std::lock_guard lock(gMutex);
  gSource = std::move(source);
}

}  // namespace QvmClock
