// Builds the message's date stamp. The names are English whatever the process's language,
// and the zone is whole hours as the component always wrote it.
#include "mail_date.h"

#include <cstdio>

#include <winbase.h>

namespace qel {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr DWORD kZoneStandard = 1;
constexpr DWORD kZoneDaylight = 2;

// Day of the week from the date itself, so a SYSTEMTIME without wDayOfWeek still works.
int WeekDay(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[(m - 1) % 12] + d) % 7;
}
}  // namespace

std::string FormatMailZone(LONG bias, LONG daylightBias, DWORD zoneId) {
  long h = 0;
  if (zoneId == kZoneStandard)
    h = bias / 60;
  else if (zoneId == kZoneDaylight)
    h = bias / 60 + daylightBias / 60;
  char buf[16];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "-%04ld", h * 100);
  else
    std::snprintf(buf, sizeof buf, "+%04ld", -h * 100);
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
  SYSTEMTIME now{};
  GetLocalTime(&now);
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = GetTimeZoneInformation(&tz);
  if (when) *when = now;
  return FormatMailDate(now, FormatMailZone(tz.Bias, tz.DaylightBias, id == 0xFFFFFFFFu ? 0 : id));
}

}  // namespace qel
