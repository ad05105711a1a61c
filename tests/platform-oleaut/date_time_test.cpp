// Automation dates against calendar fields: SYSTEMTIME and MS-DOS forms both ways, the
// sign convention of dates before 1899-12-30, rounding to the second and range limits.
#include "oleaut_fixtures.h"

#include <gtest/gtest.h>

namespace {

// Builds a SYSTEMTIME with the time defaulting to midnight. wDayOfWeek stays 0, yet every case
// converts, so the input's weekday is ignored.
SYSTEMTIME st(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(mo);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(h);
  t.wMinute = static_cast<WORD>(mi);
  t.wSecond = static_cast<WORD>(s);
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

}  // namespace

// Day 0 is 1899-12-30. Before it, the whole part counts days back while the fraction still adds
// time forwards: -1.25 is 1899-12-29 plus 0.25 day (06:00), not 1899-12-28 18:00. For 15:04:05,
// 54245 s / 86400 gives .62783564815. Weekdays count from Sunday as 0.
TEST(DateTime, SystemTimeBothWays) {
  struct Case {
    SYSTEMTIME t;
    double date;
    int weekday;
  } kCases[] = {
      {st(1899, 12, 30), 0.0, 6},
      {st(1900, 1, 1), 2.0, 1},
      {st(1899, 12, 29, 6), -1.25, 5},
      {st(1899, 12, 30, 12), 0.5, 6},
      {st(2026, 1, 2, 15, 4, 5), 46024.62783564815, 5},
      {st(2000, 2, 29), 36585.0, 2},
      {st(100, 1, 1), -657434.0, 5},
      {st(9999, 12, 31, 23, 59, 59), 2958465.999988426, 5},
  };
  for (const Case& c : kCases) {
    SYSTEMTIME in = c.t;
    double d = -99;
    ASSERT_TRUE(SystemTimeToVariantTime(&in, &d)) << c.date;
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME out{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &out)) << c.date;
    EXPECT_EQ(out.wYear, c.t.wYear);
    EXPECT_EQ(out.wMonth, c.t.wMonth);
    EXPECT_EQ(out.wDay, c.t.wDay);
    EXPECT_EQ(out.wHour, c.t.wHour);
    EXPECT_EQ(out.wMinute, c.t.wMinute);
    EXPECT_EQ(out.wSecond, c.t.wSecond);
    EXPECT_EQ(out.wDayOfWeek, c.weekday) << c.date;
  }
}

// Milliseconds are dropped, not rounded, so .999 still gives 15:04:05. Converting back rounds to
// the nearest second: 86399.6 s becomes 86400 s and carries into 1/3 at 00:00:00, with
// wMilliseconds 0.
TEST(DateTime, RoundsToTheSecondAndIgnoresMilliseconds) {
  SYSTEMTIME with_ms = st(2026, 1, 2, 15, 4, 5, 999);
  double d;
  ASSERT_TRUE(SystemTimeToVariantTime(&with_ms, &d));
  EXPECT_DOUBLE_EQ(d, 46024.62783564815);
  SYSTEMTIME out;
  ASSERT_TRUE(VariantTimeToSystemTime(46024.0 + 86399.6 / 86400, &out));
  EXPECT_EQ(out.wDay, 3) << "23:59:59.6 rounds into the next day";
  EXPECT_EQ(out.wHour, 0);
  EXPECT_EQ(out.wMilliseconds, 0);
}

TEST(DateTime, InvalidFieldsAndRangeFail) {
  SYSTEMTIME kBad[] = {st(2026, 13, 1), st(2026, 0, 1),  st(2026, 2, 29),    st(2026, 4, 31),
                       st(99, 12, 31),  st(10000, 1, 1), st(2026, 1, 1, 24), st(2026, 1, 1, 0, 60)};
  for (SYSTEMTIME& t : kBad) {
    // Each entry breaks one field: 2026 has no February 29, April has 30 days, the year is outside
    // 100..9999, the hour is 24 or the minute is 60. Failure leaves d at 123.
    double d = 123;
    EXPECT_FALSE(SystemTimeToVariantTime(&t, &d)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    EXPECT_EQ(d, 123);
  }
  SYSTEMTIME out;
  // 2958466.0 is one day after 9999-12-31 and -657435.0 one day before 0100-01-01, the two ends of
  // the table above.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
  EXPECT_FALSE(SystemTimeToVariantTime(nullptr, nullptr));
}

TEST(DateTime, DosDateAndTime) {
  // 2026-01-02 15:04:06: date (46 << 9) | (1 << 5) | 2, time (15 << 11) | (4 << 5) | 3
  USHORT date = (46 << 9) | (1 << 5) | 2, time = (15 << 11) | (4 << 5) | 3;
  double d;
  // The date word counts years from 1980 (46 is 2026). The time word stores seconds in 2-second
  // units, so 3 means 06. Converting back must give the same two words.
  ASSERT_TRUE(DosDateTimeToVariantTime(date, time, &d));
  EXPECT_DOUBLE_EQ(d, 46024.0 + (15 * 3600 + 4 * 60 + 6) / 86400.0);
  USHORT date2, time2;
  ASSERT_TRUE(VariantTimeToDosDateTime(d, &date2, &time2));
  EXPECT_EQ(date2, date);
  EXPECT_EQ(time2, time);
  // Month 13 is rejected.
  EXPECT_FALSE(DosDateTimeToVariantTime((46 << 9) | (13 << 5) | 2, 0, &d));
  EXPECT_FALSE(VariantTimeToDosDateTime(0.0, &date2, &time2)) << "1899 is before MS-DOS dates";
}
