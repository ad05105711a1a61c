// Time of day, tick counts and the time zone. The zone is the system's (TZ or /etc/localtime);
// GetTimeZoneInformation derives Windows' description (bias, standard and daylight biases and the
// yearly transition rules in "n-th weekday of the month" form) from the transitions the system
// reports for the current year.
#include <string.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
// FILETIME counts 100-nanosecond units, so one second is ten million ticks.
constexpr int64_t kTicksPerSecond = 10000000LL;

// localtime_r reads the zone set by tzset; tzset and tzname are not thread-safe.
std::mutex g_zone_mutex;

SYSTEMTIME FromTm(const struct tm& tm, long nanoseconds) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  // A leap second (tm_sec 60) is clamped to 59, because SYSTEMTIME seconds run from 0 to 59.
  st.wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.wMilliseconds = static_cast<WORD>(nanoseconds / 1000000L);
  return st;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to begin in March, so that February's leap day falls at the end of the
  // shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // This gives the day of the March-based year. Example for 1970-01-01: m is 1, so y becomes 1969,
  // era 4 and yoe 369. doy is (153*10+2)/5 = 306, doe is 134685+92-3+306 = 135080, and
  // 4*146097+135080-719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, because it indexes the table directly.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

struct Transition {
  // offset_before and offset_after are seconds east of UTC (tm_gmtoff).
  time_t at;  // first second of the new offset
  long offset_before;
  long offset_after;
  bool dst_after;
};

struct tm Local(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return tm;
}

// The transitions of the zone between `from` and `to`, found by daily steps and bisection.
std::vector<Transition> Transitions(time_t from, time_t to) {
  std::vector<Transition> found;
  struct tm prev = Local(from);
  for (time_t t = from; t < to;) {
    // The zone is stepped at most a day at a time, and the last step is cut short at `to`.
    time_t next = t + 86400 < to ? t + 86400 : to;
    struct tm now = Local(next);
    if (now.tm_gmtoff != prev.tm_gmtoff || (now.tm_isdst > 0) != (prev.tm_isdst > 0)) {
      // The bisection keeps lo on the old offset and hi on the new one, and stops when they are
      // one second apart. A day's gap takes about 17 halvings, since 2^17 = 131072 > 86400. hi is
      // then the first second under the new offset.
      time_t lo = t, hi = next;  // offset at lo is prev's, at hi is now's
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        struct tm m = Local(mid);
        if (m.tm_gmtoff == prev.tm_gmtoff && (m.tm_isdst > 0) == (prev.tm_isdst > 0))
          lo = mid;
        else
          hi = mid;
      }
      found.push_back({hi, prev.tm_gmtoff, now.tm_gmtoff, now.tm_isdst > 0});
    }
    prev = now;
    t = next;
  }
  return found;
}

// A transition in Windows' yearly form: month, weekday, its occurrence (5 = last), and the local
// time of day by the clock that was in force before the change.
SYSTEMTIME RuleOf(const Transition& tr) {
  // Adding the old offset to the UTC instant and reading it with gmtime_r gives the wall clock as
  // it stood before the change. Example: a change at 01:00 UTC in a UTC+1 zone reads 02:00.
  time_t local_before = tr.at + tr.offset_before;
  struct tm tm;
  gmtime_r(&local_before, &tm);
  SYSTEMTIME st{};
  st.wYear = 0;
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  // Example: a change on day 8 is the 2nd occurrence, since (8-1)/7+1 = 2. A change on March 26
  // gets 5 (the last), because 26+7 = 33 > 31 leaves no later same weekday. March 24 gives 31,
  // which is not greater, so it stays the 4th.
  int occurrence = (tm.tm_mday - 1) / 7 + 1;
  if (tm.tm_mday + 7 > DaysInMonth(tm.tm_year + 1900, tm.tm_mon + 1)) occurrence = 5;
  st.wDay = static_cast<WORD>(occurrence);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  return st;
}

void CopyName(WCHAR* out, const char* name) {
  size_t i = 0;
  // At most 31 characters are copied and then terminated, so the output needs room for 32 WCHARs.
  // Each byte becomes one code unit.
  for (; name && name[i] && i < 31; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[i] = 0;
}

}  // namespace

// UTC needs no zone data, so no zone lock is taken.
WINBASEAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  *lpSystemTime = FromTm(tm, ts.tv_nsec);
}

WINBASEAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  {
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    // tzset runs on every call so that a changed TZ takes effect. It stays under the mutex
    // together with the conversion it affects.
    tzset();
    localtime_r(&ts.tv_sec, &tm);
  }
  *lpSystemTime = FromTm(tm, ts.tv_nsec);
}

WINBASEAPI void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (!lpSystemTimeAsFileTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Example: at the Unix epoch, ts.tv_sec is 0, so ticks = 11644473600 * 10^7 =
  // 116444736000000000.
  uint64_t ticks =
      static_cast<uint64_t>((static_cast<int64_t>(ts.tv_sec) + kEpochDelta) * kTicksPerSecond + ts.tv_nsec / 100);
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

WINBASEAPI BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  // wDayOfWeek is not checked and not used. The day is checked against the month's real length, so
  // February 29 passes only in a leap year.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This converts days since 1970 to days since 1601. For 1601-01-01, DaysFromCivil gives -134774
  // and kEpochDelta/86400 is 134774, so days is 0.
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochDelta / 86400;
  uint64_t ticks = static_cast<uint64_t>(
      ((days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond) * 1000 + st->wMilliseconds) * 10000);
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

WINBASEAPI BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  // Values with the top bit set are rejected, because they would not fit the signed arithmetic
  // below.
  if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  // Dates before 1970 give negative seconds, which gmtime_r handles.
  int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // gmtime_r fails when the year cannot be represented, and that is reported as an invalid
  // parameter.
  if (!gmtime_r(&t, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *st = FromTm(tm, static_cast<long>(ticks % kTicksPerSecond) * 100);
  return TRUE;
}

WINBASEAPI DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
  if (!tzi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  try {
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    tzset();
    memset(tzi, 0, sizeof *tzi);
    time_t now = time(nullptr);
    struct tm now_tm = Local(now);
    // The current calendar year, in UTC seconds, with a day's margin on both ends.
    int year = now_tm.tm_year + 1900;
    // The window is widened by a day on each side so that transitions near January 1 are still
    // bracketed by the daily steps.
    time_t from = static_cast<time_t>(DaysFromCivil(year, 1, 1) * 86400 - 86400);
    time_t to = static_cast<time_t>(DaysFromCivil(year + 1, 1, 1) * 86400 + 86400);
    std::vector<Transition> all = Transitions(from, to);
    const Transition *to_daylight = nullptr, *to_standard = nullptr;
    for (const Transition& tr : all) {
      // Only the first transition of each direction in the window is used.
      if (tr.dst_after && !to_daylight) to_daylight = &tr;
      if (!tr.dst_after && !to_standard) to_standard = &tr;
    }
    long standard_offset = now_tm.tm_gmtoff;
    // While daylight time is in force, the standard offset is the one the zone returns to.
    // Example: UTC+1 with summer time gives a standard_offset of 3600 and a Bias of -60.
    if (now_tm.tm_isdst > 0 && to_standard) standard_offset = to_standard->offset_after;
    tzi->Bias = static_cast<LONG>(-standard_offset / 60);
    tzi->StandardBias = 0;
    CopyName(tzi->StandardName, tzname[0]);
    CopyName(tzi->DaylightName, tzname[1]);
    // A zone without both directions this year leaves the dates and DaylightBias zeroed by the
    // memset.
    if (!to_daylight || !to_standard) {
      // No daylight saving time this year.
      return now_tm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_UNKNOWN;
    }
    long daylight_offset = to_daylight->offset_after;
    // Example: standard 3600 and daylight 7200 give DaylightBias -(7200-3600)/60 = -60.
    tzi->DaylightBias = static_cast<LONG>(-(daylight_offset - standard_offset) / 60);
    tzi->DaylightDate = RuleOf(*to_daylight);
    tzi->StandardDate = RuleOf(*to_standard);
    return now_tm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TIME_ZONE_ID_INVALID;
  }
}

// The count is truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days.
WINBASEAPI DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

WINBASEAPI ULONGLONG WINAPI GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec / 1000000L);
}

WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The counter is in nanoseconds, which matches the fixed frequency of 10^9 reported by
  // QueryPerformanceFrequency.
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFrequency->QuadPart = 1000000000LL;
  return TRUE;
}
