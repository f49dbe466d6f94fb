#include "QvmClock.h"

#include <gtest/gtest.h>

TEST(QvmClock, AFixedClockHoldsUntilItEnds) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.DayOfWeek = 0, t.Hour = 14, t.Minute = 3, t.Second = 59;
  {
    QvmClock::TFixedClock fixed(t);
    const auto now = QvmClock::Now();
    EXPECT_EQ(now.Year, 2009);
    EXPECT_EQ(now.Month, 7);
    EXPECT_EQ(now.Day, 5);
    EXPECT_EQ(now.DayOfWeek, 0);
    EXPECT_EQ(now.Second, 59);
  }
  const auto system = QvmClock::Now();
  EXPECT_GE(system.Year, 2024);
  EXPECT_GE(system.Month, 1);
  EXPECT_LE(system.Month, 12);
}

TEST(QvmClock, DateTimeText) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.Hour = 4, t.Minute = 3, t.Second = 9;
  EXPECT_EQ(QvmClock::DateTimeText(t), "2009-07-05 04:03:09");
}
