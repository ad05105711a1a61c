// Dates and the clock. A DATE is a day number (2415019 = 30 December 1899, the Automation epoch;
// 0 is the empty date). The short date form of the process puts day, month and year in the
// configured order with the configured separator, two-digit day and month, four-digit year.
// The clock is one for the whole runtime; tests set it through the seam below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/export.h"

namespace host {

inline constexpr int32_t kDay18991230 = 2415019;

// Day number of a calendar date; 0 when the date is not valid.
HOST_API int32_t MakeDate(int year, int month, int day) noexcept;
// Calendar date of a day number (false for 0 or a negative day).
HOST_API bool SplitDate(int32_t day, int& year, int& month, int& dayOfMonth) noexcept;

enum class DateOrder : uint8_t { DMY, MDY, YMD };
struct ShortDateFormat {
  DateOrder order = DateOrder::MDY;
  char separator = '/';
};
// The process's short date form. Initially from the environment variable KORDAL_SHORTDATE
// ("dd.mm.yyyy", "mm/dd/yyyy", "yyyy-mm-dd", ...), else month/day/year with "/".
HOST_API ShortDateFormat GetShortDateFormat() noexcept;
HOST_API void SetShortDateFormat(ShortDateFormat f) noexcept;
// Parses a picture as above; false (nothing changed) when it is not one.
HOST_API bool SetShortDateFormat(std::string_view picture) noexcept;
// "31/12/2026" style text; the empty date gives the separators between blanks ("  /  /    ").
HOST_API std::string DateText(int32_t day);

// The clock.
struct ClockReading {
  int32_t day = 0;           // day number, local time
  int32_t secondsOfDay = 0;  // 0..86399
  int32_t milliseconds = 0;  // 0..999
};
HOST_API ClockReading Now();
HOST_API int32_t Today();
HOST_API std::string TimeText();  // "hh:mm:ss" of Now()
// The seam: a fixed reading (the clock stands still), a source of readings, or back to the
// system's local time. Applies to every thread.
HOST_API void SetClock(int32_t day, int32_t secondsOfDay, int32_t milliseconds = 0);
HOST_API void SetClockSource(std::function<ClockReading()> source);
HOST_API void ResetClock();

}  // namespace host
