// Dates as day numbers, the process's short date form, and the runtime's one clock with the
// seam through which tests fix it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal.h"

namespace host {
namespace {

std::mutex g_fmtMu;
ShortDateFormat g_fmt;
bool g_fmtLoaded = false;

std::mutex g_clockMu;
std::function<ClockReading()> g_source;  // empty: the system clock
std::mutex g_localtimeMu;

bool ParsePicture(std::string_view p, ShortDateFormat& out) {
  // Three fields (dd, mm, yyyy or yy) separated by one repeated separator character.
  std::string up = Upper(p);
  char sep = 0;
  std::string fields[3];
  int f = 0;
  for (char c : up) {
    if (c == 'D' || c == 'M' || c == 'Y') {
      fields[f] += c;
    } else {
      if (sep == 0) sep = c;
      if (c != sep || f >= 2 || fields[f].empty()) return false;
      ++f;
    }
  }
  if (f != 2 || sep == 0) return false;
  std::string order;
  for (auto& fl : fields) {
    if (fl.find_first_not_of(fl[0]) != std::string::npos || fl.empty()) return false;
    order += fl[0];
  }
  if (order == "DMY")
    out.order = DateOrder::DMY;
  else if (order == "MDY")
    out.order = DateOrder::MDY;
  else if (order == "YMD")
    out.order = DateOrder::YMD;
  else
    return false;
  out.separator = sep;
  return true;
}

void LoadFormat() {
  if (g_fmtLoaded) return;
  g_fmtLoaded = true;
  if (const char* env = std::getenv("KORDAL_SHORTDATE")) {
    ShortDateFormat f;
    if (ParsePicture(env, f)) g_fmt = f;
  }
}

ClockReading SystemReading() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  {
    std::lock_guard<std::mutex> g(g_localtimeMu);
    if (std::tm* p = std::localtime(&t)) tm = *p;
  }
  ClockReading r;
  r.day = MakeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  r.secondsOfDay = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  r.milliseconds = int32_t(ms < 0 ? 0 : ms);
  return r;
}

}  // namespace

int32_t MakeDate(int year, int month, int day) noexcept {
  if (month < 1 || month > 12 || day < 1 || year < -4000 || year > 100000) return 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > dim) return 0;
  // Julian day number of a Gregorian date.
  int64_t a = (14 - month) / 12;
  int64_t y = int64_t(year) + 4800 - a;
  int64_t m = month + 12 * a - 3;
  int64_t jdn = day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  return int32_t(jdn);
}

bool SplitDate(int32_t dayNumber, int& year, int& month, int& dayOfMonth) noexcept {
  if (dayNumber <= 0) return false;
  int64_t a = int64_t(dayNumber) + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  dayOfMonth = int(e - (153 * m + 2) / 5 + 1);
  month = int(m + 3 - 12 * (m / 10));
  year = int(100 * b + d - 4800 + m / 10);
  return true;
}

ShortDateFormat GetShortDateFormat() noexcept {
  std::lock_guard<std::mutex> g(g_fmtMu);
  LoadFormat();
  return g_fmt;
}

void SetShortDateFormat(ShortDateFormat f) noexcept {
  std::lock_guard<std::mutex> g(g_fmtMu);
  g_fmtLoaded = true;
  g_fmt = f;
}

bool SetShortDateFormat(std::string_view picture) noexcept {
  ShortDateFormat f;
  try {
    if (!ParsePicture(picture, f)) return false;
  } catch (...) {
    return false;
  }
  SetShortDateFormat(f);
  return true;
}

std::string DateText(int32_t dayNumber) {
  ShortDateFormat f = GetShortDateFormat();
  int y = 0, m = 0, d = 0;
  char dd[8] = "  ", mm[8] = "  ", yyyy[16] = "    ";
  if (dayNumber > 0 && SplitDate(dayNumber, y, m, d) && y >= 0 && y <= 9999) {
    std::snprintf(dd, sizeof dd, "%02d", d);
    std::snprintf(mm, sizeof mm, "%02d", m);
    std::snprintf(yyyy, sizeof yyyy, "%04d", y);
  }
  std::string s;
  auto add = [&](const char* part) {
    if (!s.empty()) s += f.separator;
    s += part;
  };
  switch (f.order) {
    case DateOrder::DMY:
      add(dd);
      add(mm);
      add(yyyy);
      break;
    case DateOrder::MDY:
      add(mm);
      add(dd);
      add(yyyy);
      break;
    case DateOrder::YMD:
      add(yyyy);
      add(mm);
      add(dd);
      break;
  }
  return s;
}

ClockReading Now() {
  std::function<ClockReading()> src;
  {
    std::lock_guard<std::mutex> g(g_clockMu);
    src = g_source;
  }
  return src ? src() : SystemReading();
}

int32_t Today() { return Now().day; }

std::string TimeText() {
  ClockReading r = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", r.secondsOfDay / 3600 % 100, r.secondsOfDay / 60 % 60,
                r.secondsOfDay % 60);
  return buf;
}

void SetClock(int32_t day, int32_t secondsOfDay, int32_t milliseconds) {
  ClockReading fixed{day, secondsOfDay, milliseconds};
  SetClockSource([fixed] { return fixed; });
}

void SetClockSource(std::function<ClockReading()> source) {
  std::lock_guard<std::mutex> g(g_clockMu);
  g_source = std::move(source);
}

void ResetClock() { SetClockSource(nullptr); }

}  // namespace host
