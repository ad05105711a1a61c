// Builds the message's date stamp. The names are English whatever the process's language.
// The zone comes from the Windows time-zone information: its yearly rules are evaluated for
// the local time being stamped (which the runtime's clock may set to any day), so summer and
// winter dates each get their own offset, and half- and quarter-hour zones keep their minutes.
#include "mail_date.h"

#include <cstdio>
#include <cstdlib>

#include "host/date.h"

namespace qel {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// RFC 5322 section 3.3: the local zone is not known.
constexpr const char* kNoZone = "-0000";
// A rule's wDay of 5 names the last such weekday of the month.
constexpr int kLastWeekOfMonth = 5;

// Day of the week (0 Sunday) from the date itself, so a SYSTEMTIME without wDayOfWeek works.
int WeekDay(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[(m - 1) % 12] + d) % 7;
}

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

bool ValidRule(const SYSTEMTIME& r) {
  return r.wMonth >= 1 && r.wMonth <= 12 && r.wDayOfWeek <= 6 && r.wDay >= 1 && r.wHour <= 23 && r.wMinute <= 59;
}

// A point of the local year as one comparable number: month, day, second of the day.
long long YearPoint(int month, int day, int seconds) {
  return (static_cast<long long>(month) * 32 + day) * 86400 + seconds;
}

// The moment of a transition rule in the given year, by the clock in force before it. A rule
// with wYear 0 is "the wDay-th wDayOfWeek of wMonth" (5: the last); otherwise wDay is the date.
long long RulePoint(const SYSTEMTIME& r, int year) {
  int day = r.wDay;
  if (r.wYear == 0) {
    const int first = 1 + (static_cast<int>(r.wDayOfWeek) - WeekDay(year, r.wMonth, 1) + 7) % 7;
    const int occurrence = r.wDay > kLastWeekOfMonth ? kLastWeekOfMonth : r.wDay;
    day = first + 7 * (occurrence - 1);
    while (day > DaysInMonth(year, r.wMonth)) day -= 7;
  }
  return YearPoint(r.wMonth, day, r.wHour * 3600 + r.wMinute * 60 + r.wSecond);
}

}  // namespace

LONG ZoneBiasAt(const TIME_ZONE_INFORMATION& tz, DWORD zoneId, const SYSTEMTIME& local) {
  bool daylight = zoneId == TIME_ZONE_ID_DAYLIGHT;
  if (ValidRule(tz.DaylightDate) && ValidRule(tz.StandardDate) && local.wMonth >= 1 && local.wMonth <= 12) {
    const long long now = YearPoint(local.wMonth, local.wDay, local.wHour * 3600 + local.wMinute * 60 + local.wSecond);
    const long long start = RulePoint(tz.DaylightDate, local.wYear);
    const long long end = RulePoint(tz.StandardDate, local.wYear);
    // Northern zones have their daylight time inside the year, southern ones across its turn.
    daylight = start < end ? (now >= start && now < end) : (now >= start || now < end);
  }
  return tz.Bias + (daylight ? tz.DaylightBias : tz.StandardBias);
}

std::string FormatMailZone(LONG bias) {
  // The offset east of Greenwich is the negated bias.
  const long offset = -static_cast<long>(bias);
  const long magnitude = std::labs(offset);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
  return buf;
}

std::string FormatMailDate(const SYSTEMTIME& t, const std::string& zone) {
  const int month = (t.wMonth >= 1 && t.wMonth <= 12) ? t.wMonth : 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04u %02u:%02u:%02u %s", kDays[WeekDay(t.wYear, month, t.wDay)],
                unsigned(t.wDay), kMonths[month - 1], unsigned(t.wYear), unsigned(t.wHour), unsigned(t.wMinute),
                unsigned(t.wSecond), zone.c_str());
  return buf;
}

std::string CurrentMailDate(SYSTEMTIME* when) {
  const host::ClockReading reading = host::Now();
  int y = 0, m = 0, d = 0;
  SYSTEMTIME now{};
  if (host::SplitDate(reading.day, y, m, d)) {
    now.wYear = static_cast<WORD>(y);
    now.wMonth = static_cast<WORD>(m);
    now.wDay = static_cast<WORD>(d);
    now.wDayOfWeek = static_cast<WORD>(WeekDay(y, m, d));
    now.wHour = static_cast<WORD>(reading.secondsOfDay / 3600 % 24);
    now.wMinute = static_cast<WORD>(reading.secondsOfDay / 60 % 60);
    now.wSecond = static_cast<WORD>(reading.secondsOfDay % 60);
    now.wMilliseconds = static_cast<WORD>(reading.milliseconds);
  } else {
    GetLocalTime(&now);  // a clock set to no valid day: the system's
  }
  if (when) *when = now;
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = GetTimeZoneInformation(&tz);
  const std::string zone = id == TIME_ZONE_ID_INVALID ? std::string(kNoZone) : FormatMailZone(ZoneBiasAt(tz, id, now));
  return FormatMailDate(now, zone);
}

}  // namespace qel
