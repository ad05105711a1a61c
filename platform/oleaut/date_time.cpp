// Automation dates: a DATE counts days from 30 December 1899, and its fraction is the time
// of day whatever the sign (-1.25 is 29 December 1899, 6:00 AM). Conversions to and from
// SYSTEMTIME and MS-DOS date/time, and the US English text forms that VarBstrFromDate
// writes and VarDateFromStr reads.
#include "oleaut_internal.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kp::oleaut {

namespace {

constexpr int kSecondsPerDay = 86400;
// Two-digit years below this are 20xx, the others 19xx (Windows' default window).
constexpr int kTwoDigitYearPivot = 30;

// Returns the day count from 1 January 1970 in the proleptic Gregorian calendar, negative before
// it; tracing 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097 + 135080
// - 719468 = 0.
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // January and February are counted as months 11 and 12 of the previous year, so the leap day
  // falls at the end of a March-based year.
  y -= m <= 2;
  // Floors the division for negative years so that yoe always lands in 0..399; 146097 is the
  // number of days in a 400-year cycle.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153*k+2)/5 is the number of days before month k counted from
  // March, e.g. 306 for January (k=10).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of DaysFromCivil: splits a day count from 1 January 1970 into year, month 1..12 and day.
void CivilFromDays(long z, int* y, int* m, int* d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// Works out to -25569, the DATE epoch as a day count from 1970, which is subtracted to get DATE
// day numbers.
const long kEpochDays = DaysFromCivil(1899, 12, 30);

// The defaults are the DATE epoch, so a parse that finds only a time keeps day 0; weekday counts
// Sunday as 0.
struct Parts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, weekday = 0;
};

// Needs m in 1..12 because it indexes kDays; ValidParts tests the month range before it calls
// this.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool ValidParts(const Parts& p) {
  // Years below 100 are rejected, so FullYear's three-digit results such as 99 fail here.
  return p.year >= 100 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 &&
         p.day <= DaysInMonth(p.year, p.month) && p.hour >= 0 && p.hour < 24 && p.minute >= 0 && p.minute < 60 &&
         p.second >= 0 && p.second < 60;
}

double PartsToDate(const Parts& p) {
  double day = static_cast<double>(DaysFromCivil(p.year, p.month, p.day) - kEpochDays);
  double time = (p.hour * 3600.0 + p.minute * 60.0 + p.second) / kSecondsPerDay;
  // The time is subtracted for days before the epoch, so 29 December 1899 at 6:00 gives -1 - 0.25
  // = -1.25.
  return day >= 0 ? day + time : day - time;
}

// Rounds to the nearest second.
bool DateToParts(double v, Parts* p) {
  if (!DateInRange(v)) return false;
  double whole = std::trunc(v);
  long day = static_cast<long>(whole);
  // Truncation keeps the day number, and the fraction's magnitude is the time of day: -1.25 gives
  // day -1 and 21600 seconds, which is 6:00.
  long secs = std::lround(std::fabs(v - whole) * kSecondsPerDay);
  if (secs >= kSecondsPerDay) {
    secs -= kSecondsPerDay;
    ++day;  // the next calendar day, for negative dates too
  }
  // z is again a day count from 1970, and CivilFromDays and the weekday formula both rely on that.
  long z = day + kEpochDays;
  CivilFromDays(z, &p->year, &p->month, &p->day);
  p->hour = static_cast<int>(secs / 3600);
  p->minute = static_cast<int>(secs / 60 % 60);
  p->second = static_cast<int>(secs % 60);
  // z % 7 can be negative in C++, so adding 7 keeps the result in range; z=0 gives (0+7+4)%7 = 4,
  // Thursday.
  p->weekday = static_cast<int>(((z % 7) + 7 + 4) % 7);  // 1 January 1970 was a Thursday
  // Rounding up on the last allowed day can carry into year 10000, which is rejected here.
  return p->year <= 9999;
}

std::string TimeText(const Parts& p) {
  char buf[32];
  // Hours 0 and 12 both print as 12, so 0:05 gives "12:05:00 AM" and 13:00 gives "1:00:00 PM".
  int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, p.minute, p.second, p.hour < 12 ? "AM" : "PM");
  return buf;
}

std::string DateText(const Parts& p) {
  char buf[32];
  // The month comes first and nothing is zero-padded, e.g. "3/5/2020".
  std::snprintf(buf, sizeof buf, "%d/%d/%d", p.month, p.day, p.year);
  return buf;
}

// ---- reading ----

struct Token {
  enum Kind { Number, Word, Sep } kind = Number;
  long value = 0;
  // Counts every digit, including those past the nine kept in value; the year rules use this
  // count.
  int ndigits = 0;
  std::string text;  // lower case word, or the separator
};

// Spaces, tabs and commas are only gaps; any character that is not an ASCII letter, digit, or one
// of / - . : makes the whole text fail.
bool tokenize(const OLECHAR* s, std::vector<Token>* out) {
  while (*s != 0) {
    OLECHAR c = *s;
    if (c == u' ' || c == u'\t' || c == u',' || c == 0xA0) {
      ++s;
    } else if (c >= u'0' && c <= u'9') {
      Token t;
      t.kind = Token::Number;
      while (*s >= u'0' && *s <= u'9') {
        // Keeping at most nine digits holds value below 10^9, so it cannot overflow a long.
        if (t.ndigits < 9) t.value = t.value * 10 + (*s - u'0');
        ++t.ndigits;
        ++s;
      }
      out->push_back(t);
    } else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      Token t;
      t.kind = Token::Word;
      while ((*s >= u'a' && *s <= u'z') || (*s >= u'A' && *s <= u'Z')) {
        t.text.push_back(static_cast<char>(*s >= u'A' && *s <= u'Z' ? *s + 32 : *s));
        ++s;
      }
      out->push_back(t);
    } else if (c == u'/' || c == u'-' || c == u'.' || c == u':') {
      Token t;
      t.kind = Token::Sep;
      t.text = static_cast<char>(c);
      out->push_back(t);
      ++s;
    } else {
      return false;
    }
  }
  return true;
}

int MonthOf(const std::string& w) {
  static const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};
  // Month names match by a prefix of three or more letters: "sep" and "sept" give 9, while "ma" is
  // too short and "januaryx" matches nothing.
  if (w.size() < 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (std::string(kMonths[i]).compare(0, w.size(), w) == 0) return i + 1;
  return 0;
}

bool IsWeekday(const std::string& w) {
  static const char* kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  if (w.size() < 3) return false;
  for (const char* d : kDays)
    if (std::string(d).compare(0, w.size(), w) == 0) return true;
  return false;
}

int FullYear(const Token& t) {
  // Only one- or two-digit years use the pivot: "29" gives 2029, "30" gives 1930, and "2030" stays
  // as written.
  if (t.ndigits <= 2) return static_cast<int>(t.value < kTwoDigitYearPivot ? 2000 + t.value : 1900 + t.value);
  return static_cast<int>(t.value);
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The current year is read in local time; a date given without a year depends on the clock and
  // the time zone.
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

bool DateInRange(double d) { return d >= VTDATEGRE_MIN && d < VTDATEGRE_MAX + 1.0; }

HRESULT FormatDate(DATE d, ULONG flags, std::u16string* out) {
  Parts p;
  if (!DateToParts(d, &p)) return E_INVALIDARG;
  // Day 0 prints as a time alone and a midnight time prints as a date alone: 0.5 gives "12:00:00
  // PM" and 1.0 gives "12/31/1899".
  bool atEpoch = p.year == 1899 && p.month == 12 && p.day == 30;
  bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0;
  std::string text;
  if (flags & VAR_TIMEVALUEONLY)
    text = TimeText(p);
  else if (flags & VAR_DATEVALUEONLY)
    text = DateText(p);
  else if (atEpoch)
    text = TimeText(p);  // day 0 is a time of day alone
  else if (midnight)
    text = DateText(p);
  else
    text = DateText(p) + " " + TimeText(p);
  *out = AsciiToU16(text);
  return S_OK;
}

HRESULT ParseDate(const OLECHAR* text, ULONG flags, DATE* out) {
  if (text == nullptr) return DISP_E_TYPEMISMATCH;
  std::vector<Token> toks;
  if (!tokenize(text, &toks)) return DISP_E_TYPEMISMATCH;
  Parts p;
  bool haveTime = false;
  std::vector<Token> dateNums;
  int monthWord = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    // A number starts a time only when a colon or an am/pm word follows it, so "3 pm" is a time
    // while the 3 in "3/5" is a date part.
    if (t.kind == Token::Number && i + 1 < toks.size() &&
        ((toks[i + 1].kind == Token::Sep && toks[i + 1].text == ":") ||
         (toks[i + 1].kind == Token::Word && (toks[i + 1].text == "am" || toks[i + 1].text == "pm" ||
                                              toks[i + 1].text == "a" || toks[i + 1].text == "p")))) {
      // A second time in the same text is an error.
      if (haveTime) return DISP_E_TYPEMISMATCH;
      haveTime = true;
      long h = t.value, m = 0, s = 0;
      size_t j = i + 1;
      if (toks[j].kind == Token::Sep) {
        if (j + 1 >= toks.size() || toks[j + 1].kind != Token::Number) return DISP_E_TYPEMISMATCH;
        m = toks[j + 1].value;
        j += 2;
        if (j + 1 < toks.size() && toks[j].kind == Token::Sep && toks[j].text == ":" &&
            toks[j + 1].kind == Token::Number) {
          s = toks[j + 1].value;
          j += 2;
        }
      }
      if (j < toks.size() && toks[j].kind == Token::Word) {
        const std::string& w = toks[j].text;
        if (w == "am" || w == "a" || w == "pm" || w == "p") {
          // 12 am becomes hour 0 and 12 pm stays 12 because of h % 12; hour 0 or 13 together with
          // am/pm is rejected.
          if (h < 1 || h > 12) return DISP_E_TYPEMISMATCH;
          bool pm = w[0] == 'p';
          h = h % 12 + (pm ? 12 : 0);
          ++j;
        }
      }
      if (h > 23 || m > 59 || s > 59) return DISP_E_TYPEMISMATCH;
      p.hour = static_cast<int>(h);
      p.minute = static_cast<int>(m);
      p.second = static_cast<int>(s);
      // The loop's ++i then resumes at the first token after the time.
      i = j - 1;
    } else if (t.kind == Token::Number) {
      dateNums.push_back(t);
    } else if (t.kind == Token::Word) {
      int mo = MonthOf(t.text);
      if (mo != 0 && monthWord == 0) {
        monthWord = mo;
      } else if (!(IsWeekday(t.text) || t.text == "t")) {
        return DISP_E_TYPEMISMATCH;
      }
    } else if (t.text == ":" || t.text == ".") {
      return DISP_E_TYPEMISMATCH;  // a colon outside a time; "3.5" is a number, not a date
    }
  }
  bool haveDate = monthWord != 0 || !dateNums.empty();
  if (!haveDate && !haveTime) return DISP_E_TYPEMISMATCH;
  if (haveDate) {
    int y, m, d;
    if (monthWord != 0) {
      m = monthWord;
      if (dateNums.size() == 2) {
        d = static_cast<int>(dateNums[0].value);
        y = FullYear(dateNums[1]);
      } else if (dateNums.size() == 1) {
        // With a month word, a lone number of at most two digits and no more than 31 is a day in
        // the current year; otherwise it is a year and the day is 1, so "March 2020" gives 1 March
        // 2020.
        if (dateNums[0].ndigits <= 2 && dateNums[0].value <= 31) {
          d = static_cast<int>(dateNums[0].value);
          y = CurrentYear();
        } else {
          d = 1;
          y = FullYear(dateNums[0]);
        }
      } else {
        return DISP_E_TYPEMISMATCH;
      }
    } else if (dateNums.size() == 3) {
      // "2020-03-05" is read as year, month, day; "3/5/20" is read as month, day, year, giving 5
      // March 2020.
      if (dateNums[0].ndigits >= 3 || dateNums[0].value > 31) {  // year first (ISO order)
        y = FullYear(dateNums[0]);
        m = static_cast<int>(dateNums[1].value);
        d = static_cast<int>(dateNums[2].value);
      } else {
        m = static_cast<int>(dateNums[0].value);
        d = static_cast<int>(dateNums[1].value);
        y = FullYear(dateNums[2]);
      }
    } else if (dateNums.size() == 2) {
      m = static_cast<int>(dateNums[0].value);
      // The second of two numbers is a year if it looks like one, so "3/2020" gives 1 March 2020
      // and "3/5" gives 5 March of the current year.
      if (dateNums[1].ndigits >= 3 || dateNums[1].value > 31) {
        d = 1;
        y = FullYear(dateNums[1]);
      } else {
        d = static_cast<int>(dateNums[1].value);
        y = CurrentYear();
      }
    } else {
      return DISP_E_TYPEMISMATCH;  // a lone number is not a date
    }
    p.year = y;
    p.month = m;
    p.day = d;
  }
  // The date is validated before the flags discard it, so an invalid date part fails even with
  // VAR_TIMEVALUEONLY.
  if (!ValidParts(p)) return DISP_E_TYPEMISMATCH;
  if (flags & VAR_TIMEVALUEONLY) {
    p.year = 1899;
    p.month = 12;
    p.day = 30;
  }
  if (flags & VAR_DATEVALUEONLY) p.hour = p.minute = p.second = 0;
  *out = PartsToDate(p);
  return S_OK;
}

}  // namespace kp::oleaut

using namespace kp::oleaut;

// wMilliseconds and wDayOfWeek are not read.
WINOLEAUTAPI_(INT) SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime) {
  if (lpSystemTime == nullptr || pvtime == nullptr) return FALSE;
  Parts p;
  p.year = lpSystemTime->wYear;
  p.month = lpSystemTime->wMonth;
  p.day = lpSystemTime->wDay;
  p.hour = lpSystemTime->wHour;
  p.minute = lpSystemTime->wMinute;
  p.second = lpSystemTime->wSecond;
  if (!ValidParts(p)) return FALSE;
  *pvtime = PartsToDate(p);
  return TRUE;
}

WINOLEAUTAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == nullptr) return FALSE;
  Parts p;
  if (!DateToParts(vtime, &p)) return FALSE;
  lpSystemTime->wYear = static_cast<WORD>(p.year);
  lpSystemTime->wMonth = static_cast<WORD>(p.month);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(p.weekday);
  lpSystemTime->wDay = static_cast<WORD>(p.day);
  lpSystemTime->wHour = static_cast<WORD>(p.hour);
  lpSystemTime->wMinute = static_cast<WORD>(p.minute);
  lpSystemTime->wSecond = static_cast<WORD>(p.second);
  // DateToParts rounds to whole seconds, so no milliseconds remain.
  lpSystemTime->wMilliseconds = 0;
  return TRUE;
}

WINOLEAUTAPI_(INT) DosDateTimeToVariantTime(USHORT wDosDate, USHORT wDosTime, DOUBLE* pvtime) {
  if (pvtime == nullptr) return FALSE;
  Parts p;
  // MS-DOS packs the date as 7 bits of years since 1980, 4 bits of month and 5 bits of day, so 1
  // January 1980 is 33.
  p.year = 1980 + (wDosDate >> 9);
  p.month = (wDosDate >> 5) & 0x0F;
  p.day = wDosDate & 0x1F;
  p.hour = wDosTime >> 11;
  p.minute = (wDosTime >> 5) & 0x3F;
  // Seconds are stored in 2-second units; field values 30 and 31 give 60 and 62, which ValidParts
  // rejects.
  p.second = (wDosTime & 0x1F) * 2;
  if (!ValidParts(p)) return FALSE;
  *pvtime = PartsToDate(p);
  return TRUE;
}

WINOLEAUTAPI_(INT) VariantTimeToDosDateTime(DOUBLE vtime, USHORT* pwDosDate, USHORT* pwDosTime) {
  if (pwDosDate == nullptr || pwDosTime == nullptr) return FALSE;
  Parts p;
  // Seven year bits reach only 1980 + 127 = 2107; odd seconds lose a second when halved, so 59
  // reads back as 58.
  if (!DateToParts(vtime, &p) || p.year < 1980 || p.year > 2107) return FALSE;
  *pwDosDate = static_cast<USHORT>(((p.year - 1980) << 9) | (p.month << 5) | p.day);
  *pwDosTime = static_cast<USHORT>((p.hour << 11) | (p.minute << 5) | (p.second / 2));
  return TRUE;
}
