/*
 * Tests the clock. A TFixedClock object overrides what QvmClock::Now returns for as long as it
 * lives. DateTimeText renders a local time with zero padding. Without an override, Now agrees with
 * the C library's local time fields.
 */
#include "QvmClock.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(QvmClock, AFixedClockHoldsUntilItEnds) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.DayOfWeek = 0, t.Hour = 14, t.Minute = 3, t.Second = 59;
  {
    // While fixed lives, Now returns t. Its scope ends at the closing brace.
    QvmClock::TFixedClock fixed(t);
    const auto now = QvmClock::Now();
    EXPECT_EQ(now.Year, 2009);
    EXPECT_EQ(now.Month, 7);
    EXPECT_EQ(now.Day, 5);
    EXPECT_EQ(now.DayOfWeek, 0);
    EXPECT_EQ(now.Second, 59);
  }
  const auto system = QvmClock::Now();
  // These are only loose bounds, since the real date is unknown. A year of at least 2024 shows the
  // fixed 2009 stopped applying once fixed was destroyed.
  EXPECT_GE(system.Year, 2024);
  EXPECT_GE(system.Month, 1);
  EXPECT_LE(system.Month, 12);
}

TEST(QvmClock, DateTimeText) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.Hour = 4, t.Minute = 3, t.Second = 9;
  EXPECT_EQ(QvmClock::DateTimeText(t), "2009-07-05 04:03:09");
}

// The system's clock is the local time (not UTC), the same the C library
// gives, with the day of the week counted from Sunday.
TEST(QvmClock, SystemClockIsTheLocalTime) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const QvmClock::TLocalTime now = QvmClock::Now();
    const std::time_t after = std::time(nullptr);
    // If before and after share a minute, localtime(before) describes the same minute Now read, so
    // every field down to the minute can compare exactly. Otherwise the test retries, up to three
    // times.
    if (before / 60 != after / 60) continue;  // a minute turned meanwhile: try again
    const std::tm* tm = std::localtime(&before);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(now.Year, tm->tm_year + 1900);
    EXPECT_EQ(now.Month, tm->tm_mon + 1);
    EXPECT_EQ(now.Day, tm->tm_mday);
    EXPECT_EQ(now.DayOfWeek, tm->tm_wday);
    EXPECT_EQ(now.Hour, tm->tm_hour);
    EXPECT_EQ(now.Minute, tm->tm_min);
    EXPECT_GE(now.Millisecond, 0);
    EXPECT_LE(now.Millisecond, 999);
    return;
  }
  FAIL() << "the minute kept turning";
}
